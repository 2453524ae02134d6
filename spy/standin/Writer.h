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
// Stops the writer and waits until it has gone.
void StopWriter();
// A return line: left to the writer while it runs, else written at once.
void PostReturn(std::string_view line, std::int64_t end);

// The lines of what was counted, appended to a line being formed: a call's
// line takes along the release of every status query's string.
void TakeTalliesInto(LineBuffer& line, std::int64_t now);
std::string TakeTallies(std::int64_t now);
// What was counted, written now.
void Flush();

} // namespace spy
