#pragma once
// Shared by the launchers that time other programs from inside Wine, where a
// technician's start costs what it costs on Windows (starting wine itself
// does not count).
#include <windows.h>

#include <string>

// Owns a kernel handle; nullptr is empty.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

// The folder of a program's path, without the trailing separator.
inline std::wstring Folder(const std::wstring& exe) {
    const std::size_t slash = exe.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : exe.substr(0, slash);
}

// Labels and paths for the log: ASCII as it stands, anything else as '?'.
inline std::string Narrow(const std::wstring& text) {
    std::string result;
    for (wchar_t c : text) {
        result += static_cast<char>(c < 128 ? c : '?');
    }
    return result;
}
