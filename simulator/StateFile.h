#pragma once
// The state file on disk: written whole or not at all, so a host killed in
// the middle leaves the old counts or the new ones, never half a file.
#include <optional>
#include <string>

#include "simulator/scenario/UnitState.h"

struct LoadedState {
    std::optional<sim::UnitState> state; // none: no file, or an unreadable one
    std::wstring notice;                 // set when the file was unreadable
};

// No file yet is no notice: the defaults are what a new unit holds. An
// unreadable one is moved aside to path + ".bad" so the next write does not
// destroy what a technician may want to look at.
LoadedState LoadStateFile(const std::wstring& path);

// A temporary file in the same folder, then renamed over the old one.
bool SaveStateFile(const std::wstring& path, const std::string& text);
