#include "spy/standin/Settings.h"

#include <windows.h>

#include <vector>

#include "helpers/OwnedHandle.h"
#include "spy/record/Settings.h"

namespace {

// The ini as text: UTF-16 with its byte-order mark, else UTF-8 (a mark
// skipped), else the system's code page, as Notepad may leave it.
std::u16string ReadIni(const std::wstring& path) {
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return {};
    }
    // Only the first 64 KiB are read, so a longer ini is cut there.
    std::vector<char> bytes(64 * 1024);
    DWORD got = 0;
    if (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) {
        return {};
    }
    bytes.resize(got);
    if (got >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // An odd trailing byte after the mark is dropped: 7 bytes give (7 - 2) / 2 = 2 units.
        std::u16string text((got - 2) / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                            static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
        }
        return text;
    }
    std::size_t skip = 0;
    if (got >= 3 && bytes[0] == '\xEF' && bytes[1] == '\xBB' && bytes[2] == '\xBF') {
        skip = 3;
    }
    const char* data = bytes.data() + skip;
    const int size = static_cast<int>(got - skip);
    UINT codePage = CP_UTF8;
    // MB_ERR_INVALID_CHARS makes bytes that are not valid UTF-8 fail this count, so such text is
    // read again in the ANSI code page. An empty file gives 0 units both times and so an empty
    // string.
    int units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, data, size, nullptr, 0);
    if (units <= 0) {
        codePage = CP_ACP;
        units = MultiByteToWideChar(codePage, 0, data, size, nullptr, 0);
    }
    if (units <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(codePage, 0, data, size, wide.data(), units);
    // Each wchar_t is copied as one char16_t, which matches because wchar_t is 16 bits on Windows.
    return std::u16string(wide.begin(), wide.end());
}

std::wstring Environment(const wchar_t* name) {
    // With no buffer the call returns the length with the terminator, and the second call returns
    // it without: for "C:\x" that is 5, then 4, so resize drops the terminator.
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), needed));
    return value;
}

bool IsAbsolute(const std::wstring& path) {
    return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
           (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
            (path[1] == L'\\' || path[1] == L'/'));
}

std::wstring WithoutTrailingSlash(std::wstring path) {
    // The size > 3 bound keeps a drive root's separator: "C:\" stays, while "C:\dir\\" becomes
    // "C:\dir".
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    return path;
}

} // namespace

std::wstring IniTracesFolder(const std::wstring& folder) {
    const std::u16string setting = TracesSetting(ReadIni(folder + L"\\DrvSpy.ini"));
    if (setting.empty()) {
        return {};
    }
    std::wstring path(setting.begin(), setting.end());
    return WithoutTrailingSlash(IsAbsolute(path) ? path : folder + L"\\" + path);
}

std::wstring SharedTracesFolder() {
    std::wstring base = Environment(L"ProgramData");
    if (base.empty()) {
        base = Environment(L"ALLUSERSPROFILE");
    }
    return base.empty() ? base : WithoutTrailingSlash(base) + L"\\Tolvane\\DrvSpy";
}

std::wstring AccountTracesFolder() {
    std::wstring base = Environment(L"LOCALAPPDATA");
    if (base.empty()) {
        const std::wstring profile = Environment(L"USERPROFILE");
        if (profile.empty()) {
            return {};
        }
        base = profile + L"\\AppData\\Local";
    }
    return WithoutTrailingSlash(base) + L"\\Tolvane\\DrvSpy";
}

std::wstring TracesFolder(const std::wstring& folder) {
    for (const std::wstring& path :
         {IniTracesFolder(folder), SharedTracesFolder(), AccountTracesFolder()}) {
        if (!path.empty()) {
            return path;
        }
    }
    // Reached only when the ini names nothing and neither pair of variables yields a folder.
    return folder + L"\\Tolvane\\DrvSpy";
}
