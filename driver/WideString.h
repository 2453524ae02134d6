#pragma once
// OLE automation strings at the driver boundary.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>

#include "helpers/Ansi.h" // WideToAnsi: the one conversion to the controls' code page

// Owns one BSTR. A string the driver stores into an output variable becomes
// ours the moment it arrives and is released on every path, errors included.
class WideString {
public:
    WideString() = default;
    explicit WideString(std::wstring_view text);
    ~WideString() { Reset(); }
    WideString(const WideString&) = delete;
    WideString& operator=(const WideString&) = delete;
    WideString(WideString&& other) noexcept : bstr_(other.Release()) {}
    WideString& operator=(WideString&& other) noexcept;

    BSTR Get() const { return bstr_; }
    // Empties the variable and hands out its address for the driver to fill.
    BSTR* Out();
    BSTR Release();
    void Reset();

    // Length from the length prefix: embedded zeros are characters too.
    std::size_t Length() const { return bstr_ ? SysStringLen(bstr_) : 0; }
    std::wstring_view View() const { return {bstr_ ? bstr_ : L"", Length()}; }

private:
    BSTR bstr_ = nullptr;
};

// A BSTR we do not own (the callback's argument), read by its length prefix.
std::wstring_view BstrView(BSTR text);
