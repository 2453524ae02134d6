#pragma once
// The state file on disk: written whole or not at all, so a host killed in
// the middle leaves the old counts or the new ones, never half a file; and
// kept by one simulator at a time, so two hosts on one file lose no count.
#include <optional>
#include <string>

#include "helpers/OwnedHandle.h"
#include "simulator/scenario/UnitState.h"

struct LoadedState {
    std::optional<sim::UnitState> state; // none: no file, or an unreadable one
    std::wstring notice;                 // set when the file is unreadable or not ours
    // FILE.lock, held while this simulator keeps the counts; none when it
    // must not write them (another simulator has the file, or its folder is
    // missing).
    OwnedHandle lock;
};

// No file yet is no notice: the defaults are what a new unit holds. An
// unreadable one is moved aside to path + ".bad" so the next write does not
// destroy what a technician may want to look at. The file is replaced by a
// rename, which on Windows fails over an open file, so the lock is a file of
// its own beside it, open for as long as the DLL is loaded and gone with
// the last handle.
LoadedState LoadStateFile(const std::wstring& path);

// A temporary file in the same folder, then renamed over the old one.
bool SaveStateFile(const std::wstring& path, const std::string& text);
