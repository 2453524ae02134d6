#pragma once
// Portable: no Windows header may be included here.
// The names of trace files: one per load of the stand-in, and per part.
#include <string>
#include <string_view>

struct UtcTime {
    int year, month, day, hour, minute, second;
};

// The host's file name without its folder and without ".exe" (any case).
std::string ProgramStem(std::string_view programPath);

// "<program>-<pid>-<yyyymmdd-hhmmss>" and, from the second load in the same
// second on, "-<n>": the name of a trace without its part and extension.
std::string TraceBaseName(std::string_view program, unsigned long pid, const UtcTime& start,
                          int sameSecond);

// base.drvspy for the first part, base.part<N>.drvspy after it.
std::string TracePartName(std::string_view base, int part);

// "2026-12-17T09:00:00Z"
std::string IsoUtc(const UtcTime& time);

// The process id a trace's file name carries, or 0 when the name is not one
// of a trace.
unsigned long TraceProcessId(std::string_view fileName);
