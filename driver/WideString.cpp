/*
 * Owns one BSTR through allocation, moves, output slots and release; both Out and move assignment
 * free the old string before holding another.
 */
#include "driver/WideString.h"

#include <climits>
#include <new>
#include <stdexcept>
#include <utility>

#include "helpers/Error.h"

WideString::WideString(std::wstring_view text) {
    // SysAllocStringLen takes a UINT length, so a longer view is refused here.
    if (text.size() > UINT_MAX) {
        throw std::length_error("text too long for an OLE string");
    }
    bstr_ = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!bstr_) {
        throw std::bad_alloc();
    }
}

WideString& WideString::operator=(WideString&& other) noexcept {
    // Without this check, a self-move would free the string and then take back the freed pointer.
    if (this != &other) {
        Reset();
        bstr_ = other.Release();
    }
    return *this;
}

BSTR* WideString::Out() {
    Reset();
    return &bstr_;
}

BSTR WideString::Release() {
    return std::exchange(bstr_, nullptr);
}

void WideString::Reset() {
    if (bstr_) {
        SysFreeString(std::exchange(bstr_, nullptr));
    }
}

std::wstring_view BstrView(BSTR text) {
    if (!text) {
        return {};
    }
    return {text, SysStringLen(text)};
}
