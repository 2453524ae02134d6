#include "helpers/Address.h"

#include "helpers/Ansi.h"

std::string HexAddress(const void* address) {
    char text[32];
    wsprintfA(text, sizeof(void*) == 8 ? "0x%016I64x" : "0x%08I64x",
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

std::string ModuleNameAt(const void* address) {
    HMODULE module = nullptr;
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 2);
    std::wstring name(path, length);
    const std::size_t slash = name.find_last_of(L"\\/");
    return WideToUtf8(slash == std::wstring::npos ? name : name.substr(slash + 1));
}
