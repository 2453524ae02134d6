#pragma once
// Loading a driver DLL by path, owning what it hands out, and surviving the
// faults it is told to make.
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "driver/Exports.h"

// dllPath relative to the test program's folder, '/' separated as CMake
// writes it.
std::wstring BesideTestProgram(std::wstring_view relativePath);

class Library {
public:
    explicit Library(std::wstring path);
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE Get() const { return module_; }
    const std::wstring& Path() const { return path_; }
    template <class Fn> Fn Find(pelvar::Export<Fn> exp) const {
        return pelvar::LookUp(module_, exp);
    }
    // Drops our reference; true once the file is no longer mapped.
    bool Unload();
    bool Mapped() const { return GetModuleHandleW(path_.c_str()) != nullptr; }

private:
    std::wstring path_;
    HMODULE module_ = nullptr;
};

// A string the driver stored into our variable; ours to free.
class ReceivedBstr {
public:
    ReceivedBstr() = default;
    ~ReceivedBstr() { SysFreeString(bstr_); }
    ReceivedBstr(const ReceivedBstr&) = delete;
    ReceivedBstr& operator=(const ReceivedBstr&) = delete;
    BSTR* Out() {
        SysFreeString(bstr_);
        bstr_ = nullptr;
        return &bstr_;
    }
    bool IsNull() const { return bstr_ == nullptr; }
    std::wstring Text() const { return bstr_ ? std::wstring(bstr_, SysStringLen(bstr_)) : L""; }

private:
    BSTR bstr_ = nullptr;
};

// A BSTR we pass in and keep.
class SentBstr {
public:
    explicit SentBstr(const wchar_t* text) : bstr_(text ? SysAllocString(text) : nullptr) {}
    ~SentBstr() { SysFreeString(bstr_); }
    SentBstr(const SentBstr&) = delete;
    SentBstr& operator=(const SentBstr&) = delete;
    BSTR Get() const { return bstr_; }

private:
    BSTR bstr_;
};

// Sets (value) or removes (nullptr) an environment variable of this process
// and puts the previous state back on destruction.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const wchar_t* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

struct FaultReport {
    bool faulted = false;
    DWORD code = 0;
    bool write = false; // access violations only
    ULONG_PTR address = 0;
};

// Runs call on a thread of its own. An access violation (or an illegal
// instruction, which is how 32-bit Wine under user-mode emulation reports a
// write to address 0) ends that thread, not the test program, and is
// reported.
FaultReport RunCatchingFault(const std::function<void()>& call);

// Polls until done() or the timeout; returns done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
