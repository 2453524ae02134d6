#pragma once
// The child's message pump: whenever the checker waits, it handles
// messages, as the console's window would, so a driver that needs a pump
// gets one; and after PelvarFree it notes a message handed to the driver's
// code.
#include <windows.h>

#include <functional>
#include <string>

#include "checker/win/Probe.h"

namespace child {

// Handles messages for up to ms, or until done() says so, telling the
// parent how long it may stay silent.
void Pump(DWORD ms, const std::function<bool()>& done);
void Pump(DWORD ms);

// From now on the pump notes the first message it hands to a timer or
// window procedure in code (of the driver's image, which must outlive the
// watch), or to a timer of no module's.
void StartLateWatch(const CodeRanges* code);
// What it noted since StartLateWatch, "" if nothing; the watch ends.
std::string EndLateWatch();

} // namespace child
