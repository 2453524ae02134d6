#include "spy/standin/ReleaseWatch.h"

#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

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

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

std::wstring ModuleFile(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string ModuleName(HMODULE module) {
    const std::wstring path = ModuleFile(module);
    const std::size_t slash = path.find_last_of(L"\\/");
    return WideToUtf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

IMAGE_NT_HEADERS* Headers(HMODULE module) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    return reinterpret_cast<IMAGE_NT_HEADERS*>(base +
                                               reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int which) {
    return Headers(module)->OptionalHeader.DataDirectory[which];
}

bool Executable(DWORD protect) {
    const DWORD kind = protect & 0xFF;
    return kind == PAGE_EXECUTE || kind == PAGE_EXECUTE_READ || kind == PAGE_EXECUTE_READWRITE ||
           kind == PAGE_EXECUTE_WRITECOPY;
}

// Exchanges an import entry that holds expected for value. The page is made
// writable for the exchange only, keeping its right to execute (some
// linkers put the import table into the code section), and its protection
// is then restored exactly as it was.
enum class Exchange { Done, Moved, Refused };
Exchange ExchangeEntry(void** entry, void* expected, void* value) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(entry, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) {
        return Exchange::Refused;
    }
    DWORD old = 0;
    const DWORD writable = Executable(info.Protect) ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
    if (!VirtualProtect(entry, sizeof(void*), writable, &old)) {
        return Exchange::Refused;
    }
    const bool done = InterlockedCompareExchangePointer(entry, value, expected) == expected;
    DWORD ignored = 0;
    VirtualProtect(entry, sizeof(void*), old, &ignored);
    return done ? Exchange::Done : Exchange::Moved;
}

} // namespace

bool ReleaseWatch::Begin(void* releaseHook, const std::vector<Hook>& others, HMODULE self,
                         std::string& why) {
    releaseHook_ = releaseHook;
    others_.clear();
    for (const Hook& other : others) {
        if (other.real && other.hook) {
            others_.push_back(other);
        }
    }
    HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll");
    realRelease_ = oleaut ? reinterpret_cast<SysFreeStringFn>(
                                reinterpret_cast<void*>(GetProcAddress(oleaut, "SysFreeString")))
                          : nullptr;
    if (!realRelease_) {
        why = "SysFreeString of oleaut32.dll cannot be found";
        return false;
    }
    wchar_t windows[MAX_PATH] = {};
    const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        systemFolder_ = Lower(std::wstring(windows, n));
        if (systemFolder_.back() != L'\\') {
            systemFolder_ += L'\\';
        }
    }
    excluded_ = {self};
    return true;
}

void ReleaseWatch::ExcludeVendor(HMODULE vendor) {
    if (vendor) {
        excluded_.push_back(vendor);
        // The DLLs the vendor brings along in its folder release what it
        // hands its callbacks; they are the driver's side.
        const IMAGE_DATA_DIRECTORY& imports = Directory(vendor, IMAGE_DIRECTORY_ENTRY_IMPORT);
        auto* base = reinterpret_cast<unsigned char*>(vendor);
        if (imports.VirtualAddress != 0) {
            for (auto* import =
                     reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
                 import->Name != 0; ++import) {
                HMODULE used = GetModuleHandleA(reinterpret_cast<const char*>(base + import->Name));
                if (used && !Excluded(used)) {
                    excluded_.push_back(used);
                }
            }
        }
    }
}

bool ReleaseWatch::Excluded(HMODULE module) const {
    if (std::find(excluded_.begin(), excluded_.end(), module) != excluded_.end()) {
        return true;
    }
    // The system's own modules: whatever releases a driver's string does so
    // on behalf of a module of the program.
    return !systemFolder_.empty() && Lower(ModuleFile(module)).rfind(systemFolder_, 0) == 0;
}

void ReleaseWatch::Scan(std::vector<Gap>& gaps, bool late) {
    if (!realRelease_) {
        return;
    }
    std::vector<HMODULE> modules(256);
    for (;;) {
        DWORD bytes = 0;
        if (!EnumProcessModules(GetCurrentProcess(), modules.data(),
                                static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &bytes)) {
            return;
        }
        if (bytes <= modules.size() * sizeof(HMODULE)) {
            modules.resize(bytes / sizeof(HMODULE));
            break;
        }
        modules.resize(bytes / sizeof(HMODULE) + 16);
    }
    for (HMODULE module : modules) {
        // Excluded comes first: the stand-in must never change its own or a
        // system module's entries.
        if (!Excluded(module)) {
            ScanModule(module, gaps, late);
        }
    }
}

void ReleaseWatch::AddGap(HMODULE module, const std::string& why, std::vector<Gap>& gaps) {
    const std::string name = ModuleName(module);
    if (std::find(gapModules_.begin(), gapModules_.end(), name) == gapModules_.end()) {
        gapModules_.push_back(name);
        gaps.push_back({name, why});
    }
}

void ReleaseWatch::ScanModule(HMODULE module, std::vector<Gap>& gaps, bool late) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    bool refused = false;
    bool watchedNow = false;
    const auto watch = [&](void** entry, void* hook) {
        void* const original = *entry;
        switch (ExchangeEntry(entry, original, hook)) {
        case Exchange::Done:
            // An entry is listed once, however often its module comes and goes.
            if (std::none_of(patched_.begin(), patched_.end(),
                             [&](const Patched& p) { return p.entry == entry; })) {
                patched_.push_back({entry, original, hook});
            } else {
                for (Patched& p : patched_) {
                    if (p.entry == entry) {
                        p = {entry, original, hook};
                    }
                }
            }
            if (hook == releaseHook_) {
                releasesWatched_ = true;
                watchedNow = true;
            }
            break;
        case Exchange::Moved:
            break;
        case Exchange::Refused:
            refused = refused || hook == releaseHook_;
            break;
        }
    };
    // The entries already bound, by the address they hold: by name, by
    // ordinal, from oleaut32 or through a forwarder alike.
    const IMAGE_DATA_DIRECTORY& imports = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (imports.VirtualAddress != 0) {
        for (auto* import =
                 reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             import->Name != 0; ++import) {
            for (auto** entry = reinterpret_cast<void**>(base + import->FirstThunk); *entry;
                 ++entry) {
                if (*entry == reinterpret_cast<void*>(realRelease_)) {
                    watch(entry, releaseHook_);
                    continue;
                }
                for (const Hook& other : others_) {
                    if (*entry == other.real) {
                        watch(entry, other.hook);
                    }
                }
            }
        }
    }
    // A delayed import of oleaut32 is bound at its first call: its entry of
    // SysFreeString is pointed at the hook before that, which then calls the
    // real function without the binding (oleaut32 is loaded: the stand-in
    // imports it). Put back, it binds as it would have.
    const IMAGE_DATA_DIRECTORY& delayed = Directory(module, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (delayed.VirtualAddress != 0) {
        for (auto* import =
                 reinterpret_cast<IMAGE_DELAYLOAD_DESCRIPTOR*>(base + delayed.VirtualAddress);
             import->DllNameRVA != 0; ++import) {
            if (!SameNameNoCase(reinterpret_cast<const char*>(base + import->DllNameRVA),
                                "oleaut32.dll") ||
                import->ImportNameTableRVA == 0) {
                continue;
            }
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->ImportNameTableRVA);
            auto** entry = reinterpret_cast<void**>(base + import->ImportAddressTableRVA);
            for (; names->u1.AddressOfData != 0; ++names, ++entry) {
                const bool match = IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)
                                       ? IMAGE_ORDINAL(names->u1.Ordinal) == kSysFreeStringOrdinal
                                       : std::strcmp(reinterpret_cast<const char*>(
                                                         reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(
                                                             base + names->u1.AddressOfData)
                                                             ->Name),
                                                     "SysFreeString") == 0;
                if (match && *entry != releaseHook_) {
                    watch(entry, releaseHook_);
                }
            }
        }
    }
    if (refused) {
        AddGap(module, "its import entry of SysFreeString cannot be written", gaps);
    } else if (watchedNow && late) {
        AddGap(module,
               "loaded after the stand-in by a module it does not watch: watched from an export "
               "call on, a release through the entry as its code had read it before is not seen",
               gaps);
    }
}

bool ReleaseWatch::Watching(std::string& why) const {
    if (!realRelease_) {
        why = "SysFreeString of oleaut32.dll cannot be found";
        return false;
    }
    if (!releasesWatched_) {
        why = "no module of the program imports SysFreeString from oleaut32.dll";
    }
    return releasesWatched_;
}

bool ReleaseWatch::Stop() {
    bool restored = true;
    for (const Patched& p : patched_) {
        // A module unloaded since: its entry is gone, or a module loaded in
        // its place holds its own binding, which the exchange leaves alone.
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(p.entry, &info, sizeof info) == sizeof info && info.Type == MEM_IMAGE) {
            restored = ExchangeEntry(p.entry, p.hook, p.original) != Exchange::Refused && restored;
        }
    }
    patched_.clear();
    return restored;
}
