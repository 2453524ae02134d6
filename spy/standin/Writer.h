#pragma once
// The stand-in's own thread: it writes the lines that may wait (return
// lines, and what the callbacks and releases counted) so that neither the
// host's calls nor the driver's callbacks wait for the disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "spy/record/LineBuffer.h"

namespace spy {

// Starts the writer unless it runs (or recording has stopped).
void EnsureWriter();
// Stops the writer; with join, waits until it has dropped its reference to
// the stand-in (only outside the loader lock: its end needs it). True when
// no writer is left that holds one.
bool StopWriter(bool join);
// At unload: the handle of a writer that has ended.
void ForgetWriter();
// A callback after PelvarFree writes what was counted itself, once an
// interval: the writer is not started again.
void FlushAfterFree(std::int64_t now);
// A return line: left to the writer while it runs, else written at once.
void PostReturn(std::string_view line, std::int64_t end);

// The lines of what was counted, appended to a line being formed: a call's
// line takes along the release of every status query's string.
void TakeTalliesInto(LineBuffer& line, std::int64_t now);
std::string TakeTallies(std::int64_t now);
// What was counted, written now.
void Flush();

} // namespace spy
