#pragma once
// Small things of the system both of DrvCheck's processes need.
#include <windows.h>

// A monotonic clock in milliseconds, to the performance counter's precision.
double NowMs();
