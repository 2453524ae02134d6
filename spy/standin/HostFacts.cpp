/*
 * Asks the system about the host: module paths and the program's file name, the real system
 * version, when the process was created, the user's decimal separator and the calling thread's COM
 * apartment. The functions share no state, and a failed system call gives a fallback value instead
 * of an error.
 */
#include "spy/standin/HostFacts.h"

#include <objbase.h>

#include "helpers/Ansi.h"

namespace spy {

// A truncated name comes back as the full buffer size, so the buffer doubles until the name fits
// (260, then 520). A failure returns 0 and gives an empty path.
std::string ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return WideToUtf8(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string ProgramName() {
    const std::string path = ModulePath(nullptr);
    // With no slash, the whole path is the name.
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring ModuleFolder(HMODULE module) {
    const std::wstring path = Utf8ToWide(ModulePath(module));
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::string SystemVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // GetVersionEx reports what the host's manifest claims to support.
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    // A missing export or a nonzero status gives "unknown".
    if (!fn || fn(&info) != 0) {
        return "unknown";
    }
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

std::uint64_t ProcessCreated() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    // The creation time as one 64-bit FILETIME value, or 0 when it cannot be read.
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::string DecimalSeparator() {
    wchar_t text[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text, 8) <= 0) {
        return ".";
    }
    return WideToUtf8(text);
}

std::string_view ApartmentName() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
        return "none";
    }
    // Any apartment type other than the two single-threaded ones is reported as "mta".
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "sta" : "mta";
}

} // namespace spy
