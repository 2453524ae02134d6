#pragma once
// The technician's start-up settings, read from the environment once, at the
// first export call: a running program's environment cannot be changed from
// outside, so reading it again would only pretend to be a control. While the
// simulator runs, the control pipe changes it.
#include <array>
#include <optional>
#include <string>

#include "simulator/scenario/CashUnit.h"
#include "simulator/scenario/Steps.h"

struct Settings {
    std::array<bool, sim::kExportCount> faults{}; // MURROTOLVANE_FAULT
    sim::JamSet jammed{};                         // MURROTOLVANE_JAM
    // MURROTOLVANE_SPEED: every wait of the simulator's own is divided by
    // it; 0 waits not at all.
    double speed = 1;
    std::optional<unsigned> seed; // MURROTOLVANE_SEED
    std::wstring scenario;        // MURROTOLVANE_SCENARIO, a file
    std::wstring result;          // MURROTOLVANE_RESULT, a file
    std::wstring state;           // MURROTOLVANE_STATE, a file
};

Settings ReadSettings();

// ms as the simulator's own wait at this speed.
unsigned Scaled(const Settings& settings, unsigned ms);
