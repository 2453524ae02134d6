#pragma once
// Whether the POS program that writes a trace runs now, asked of the
// system: a process of the header's pid that was created at the header's
// "created" time. A trace without it (an older stand-in), one copied from
// elsewhere, or one whose process is gone or cannot be asked, is judged as
// ended.
#include "spy/report/Checks.h"
#include "spy/report/Trace.h"

TraceLife LifeOf(const TraceHeader& header);
