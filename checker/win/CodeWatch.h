#pragma once
// Catches the driver's code running after PelvarFree, on any thread: while
// the watch is armed the image's code is not executable, so the first
// instruction any thread runs there faults; the handler here takes that
// fault before anyone else, notes the thread, puts the protection back and
// lets the code run on as it would have. A timer of the system's queue or a
// pool work item is seen this way though its thread sits in the system's code
// between runs, and before the unload rather than as a crash after it.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "checker/win/Probe.h"

namespace child {

// Whether this system faults on code that is not executable, tried once on
// a page of the checker's own: where it does not, the watch sees nothing.
bool CodeWatchWorks();

// The first run of the watched code.
struct CodeRun {
    DWORD thread = 0;
    std::uint64_t created = 0; // the thread's creation time, which tells it from a reused id
    bool onCheckerThread = false;
    const void* at = nullptr;    // the instruction
    const void* start = nullptr; // where its thread started
    double ms = 0;               // after the watch was armed
};

// code: the image's code, which must stay loaded until Disarm; module: the
// image, whose entry point and TLS callbacks the loader calls (null for
// none).
void ArmCodeWatch(const CodeRanges& code, HMODULE module);
// The loader calls the image's entry point and TLS callbacks for every
// thread that starts or ends in the process: not the driver's doing, so they
// run unwatched, and the watch starts again once the loader is done. Called
// by the checker's thread whenever it pumps; never waits for the loader.
void KeepCodeWatch();

// Ends the watch (the protection as it was); what ran, if anything.
std::optional<CodeRun> DisarmCodeWatch();
// Whether the last watch had a gap: a notification ran unwatched, and
// anything of the driver's that ran beside it was not seen.
bool CodeWatchHadGaps();

// "thread 12 (started at 0x... in ntdll.dll) ran the driver's code at 0x...
// in MurroTolvane.dll 501 ms after PelvarFree returned".
std::string DescribeCodeRun(const CodeRun& run);

// Whether the thread that made run is still alive.
bool StillRuns(const CodeRun& run);

} // namespace child
