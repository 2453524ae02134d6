#pragma once
// The technician's start-up settings as their texts read: what each
// MURROTOLVANE_ variable sets, and a notice for every value that means
// nothing, so that a misspelled setting is said, never silently ignored.
// Portable; where the texts come from is the simulator's business.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "simulator/scenario/CashUnit.h"
#include "simulator/scenario/Steps.h"

namespace sim {

struct Settings {
    std::array<bool, kExportCount> faults{}; // MURROTOLVANE_FAULT
    JamSet jammed{};                         // MURROTOLVANE_JAM
    // MURROTOLVANE_SPEED: every wait of the simulator's own is divided by
    // it; 0 waits not at all.
    double speed = 1;
    std::optional<unsigned> seed; // MURROTOLVANE_SEED
    std::wstring scenario;        // MURROTOLVANE_SCENARIO, a file
    std::wstring result;          // MURROTOLVANE_RESULT, a file
    std::wstring state;           // MURROTOLVANE_STATE, a file
    // One line for each value that was not understood, naming the variable.
    std::vector<std::wstring> notices;
};

// The variables' values as they were found, empty when not set.
struct SettingTexts {
    std::wstring fault;
    std::wstring jam;
    std::wstring speed;
    std::wstring seed;
    std::wstring scenario;
    std::wstring result;
    std::wstring state;
};

Settings ReadSettingTexts(const SettingTexts& texts);

} // namespace sim
