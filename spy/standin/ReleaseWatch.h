#pragma once
// Watches the host's releases of automation strings by pointing the host
// program's own import entry of SysFreeString at a hook. Only the EXE's
// entries are patched: a host that frees through another module or looks the
// function up itself is not watched, and the trace says so.
#include <windows.h>
#include <oleauto.h>

#include <string>

using SysFreeStringFn = void(WINAPI*)(BSTR);

class ReleaseWatch {
public:
    // Patches the entry; returns false with the reason when there is none.
    bool Start(SysFreeStringFn hook, std::string& why);
    // Puts the host's entry back (before the stand-in's code goes away).
    void Stop();
    SysFreeStringFn Original() const { return original_; }

private:
    void** entry_ = nullptr; // in the host's import address table
    SysFreeStringFn original_ = nullptr;
};
