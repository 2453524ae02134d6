#include "spy/standin/ReleaseWatch.h"

#include <cstring>

#include "helpers/Ansi.h"

namespace {

// oleaut32 exports SysFreeString as ordinal 6; a host may import it by number.
constexpr WORD kSysFreeStringOrdinal = 6;

bool SameNameNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        const char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (ca != cb) {
            return false;
        }
    }
    return *a == *b;
}

std::string HostName() {
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    std::wstring name(path, length);
    const std::size_t slash = name.find_last_of(L"\\/");
    return WideToUtf8(slash == std::wstring::npos ? name : name.substr(slash + 1));
}

} // namespace

bool ReleaseWatch::Start(SysFreeStringFn hook, std::string& why) {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    why = HostName() + " does not import SysFreeString from oleaut32.dll";
    if (directory.VirtualAddress == 0) {
        return false;
    }
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         import->Name != 0; ++import) {
        if (!SameNameNoCase(reinterpret_cast<const char*>(base + import->Name), "oleaut32.dll")) {
            continue;
        }
        // The names are in the original thunks; a bound or stripped import
        // without them can only be matched by the address already bound.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (import->OriginalFirstThunk ? import->OriginalFirstThunk : import->FirstThunk));
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            bool match = false;
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                match = IMAGE_ORDINAL(names->u1.Ordinal) == kSysFreeStringOrdinal;
            } else if (import->OriginalFirstThunk) {
                auto* byName =
                    reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                match =
                    std::strcmp(reinterpret_cast<const char*>(byName->Name), "SysFreeString") == 0;
            }
            if (!match) {
                continue;
            }
            void** entry = reinterpret_cast<void**>(&addresses->u1.Function);
            DWORD oldProtect = 0;
            if (!VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &oldProtect)) {
                why = "the import entry of SysFreeString in " + HostName() + " cannot be written";
                return false;
            }
            original_ = reinterpret_cast<SysFreeStringFn>(*entry);
            InterlockedExchangePointer(entry, reinterpret_cast<void*>(hook));
            VirtualProtect(entry, sizeof(void*), oldProtect, &oldProtect);
            entry_ = entry;
            return true;
        }
    }
    return false;
}

void ReleaseWatch::Stop() {
    if (!entry_) {
        return;
    }
    DWORD oldProtect = 0;
    if (VirtualProtect(entry_, sizeof(void*), PAGE_READWRITE, &oldProtect)) {
        InterlockedExchangePointer(entry_, reinterpret_cast<void*>(original_));
        VirtualProtect(entry_, sizeof(void*), oldProtect, &oldProtect);
    }
    entry_ = nullptr;
}
