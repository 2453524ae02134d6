#pragma once
// The technician's start-up settings, read from the environment once, at the
// first export call: a running program's environment cannot be changed from
// outside, so reading it again would only pretend to be a control. While the
// simulator runs, the control pipe changes it.
#include "simulator/scenario/SettingValues.h"

using sim::Settings;

Settings ReadSettings();

// ms as the simulator's own wait at this speed.
unsigned Scaled(const Settings& settings, unsigned ms);
