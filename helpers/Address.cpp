/*
 * Formats addresses as pointer-width hex and finds the file of the module that contains an
 * address, growing the path buffer until the name fits.
 */
#include "helpers/Address.h"

#include "helpers/Ansi.h"
#include "helpers/Hex.h"

std::string HexAddress(const void* address) {
    return "0x" + HexDigits(reinterpret_cast<std::uintptr_t>(address),
                            static_cast<int>(2 * sizeof(void*)));
}

std::wstring ModuleFilePathAt(const void* address) {
    HMODULE module = nullptr;
    // The handle is taken without adding a reference, so nothing has to free it.
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        // A result equal to the buffer size means the path was cut, so the buffer doubles (260,
        // then 520, and so on) and the call repeats.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring ModuleFileNameAt(const void* address) {
    const std::wstring path = ModuleFilePathAt(address);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string ModuleNameAt(const void* address) {
    return WideToUtf8(ModuleFileNameAt(address));
}
