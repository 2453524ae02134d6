#pragma once
// Small things of the system both of DrvCheck's processes need.
#include <windows.h>

#include <string>

// A monotonic clock in milliseconds, to the performance counter's precision.
double NowMs();

// The system's text for an error code, UTF-8, without its full stop and line
// end; "error N" when it has none.
std::string SystemMessage(DWORD error);
