#pragma once
// Watches what the host's modules do with the driver's strings and with the
// stand-in itself, by pointing their import entries of SysFreeString and
// FreeLibrary at hooks. Every module of the process is watched (the exe and
// the POS program's own DLLs, a device layer that releases the strings
// itself) except the stand-in, the vendor's driver and the DLLs it imports
// or loads itself, and the system's own, which never receive a driver's
// string. A module that looks the function up itself is
// not seen.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

using SysFreeStringFn = void(WINAPI*)(BSTR);

class ReleaseWatch {
public:
    struct Gap {
        std::string module;
        std::string why;
    };
    // Another function whose import entries lead to a hook of the stand-in.
    struct Hook {
        void* real;
        void* hook;
    };
    // Remembers the hooks and what not to watch; false (and why) when
    // SysFreeString cannot be found.
    bool Begin(void* releaseHook, const std::vector<Hook>& others, HMODULE self, std::string& why);
    // The vendor's driver, loaded after Begin, and the DLLs it brings.
    void ExcludeVendor(HMODULE vendor);
    // A module of the driver's side, loaded by it since.
    void Exclude(HMODULE module) { excluded_.push_back(module); }
    // Points every entry of a watched module that still leads to the real
    // function at its hook: modules loaded since the last scan, and entries
    // resolved since (a delayed import). The modules whose entries could not
    // be changed are added to gaps, each once; with late, also those whose
    // SysFreeString is watched only now, after their code may have read the
    // entry (a module loaded by one that is not watched, seen at an export
    // call after it).
    void Scan(std::vector<Gap>& gaps, bool late);
    // Whether some module's SysFreeString is watched; why not otherwise.
    bool Watching(std::string& why) const;
    // Puts back every entry that still leads to a hook, before the
    // stand-in's code goes away; false when one could not be.
    bool Stop();
    SysFreeStringFn Original() const { return realRelease_; }

private:
    struct Patched {
        void** entry;
        void* original;
        void* hook;
    };
    bool Excluded(HMODULE module) const;
    void ScanModule(HMODULE module, std::vector<Gap>& gaps, bool late);
    void AddGap(HMODULE module, const std::string& why, std::vector<Gap>& gaps);

    SysFreeStringFn realRelease_ = nullptr;
    void* releaseHook_ = nullptr;
    std::vector<Hook> others_;
    std::vector<HMODULE> excluded_;
    std::wstring systemFolder_; // the Windows folder, lowercase, with a final backslash
    std::vector<Patched> patched_;
    std::vector<std::string> gapModules_;
    bool releasesWatched_ = false;
};
