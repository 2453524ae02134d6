#pragma once
// Portable: no Windows header may be included here.
// The judgements the checks make from what they observed: the child gathers
// what a check saw into the structures here, and the verdicts, thresholds and
// reasons are decided here, where they are tested natively. The money report
// read by the console's rules and a changed floating-point state are shared
// with DrvSpy, in contract/.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/FloatingPointChange.h"
#include "contract/CallRules.h"
#include "contract/MoneyReportRules.h"
#include "contract/Report.h"

// A call longer than the contract's limit freezes the console's window
// noticeably.
inline constexpr double kSlowCallMs = kSlowCallUs / 1000.0;
// The checker's window answering more slowly than this during a flood is
// felt by a technician.
inline constexpr double kSlowAnswerMs = 250;

// "1 234 ms", rounded to the millisecond.
std::string Milliseconds(double ms);
// "1 call", "3 calls", the count grouped.
std::string Plural(long long n, const char* one, const char* many);
// One decimal, a full stop whatever the locale; a sign when asked for.
std::string Tenths(double value, bool sign);

// What came of one call into the driver.
struct CallOutcome {
    enum Kind { Returned, Faulted, Missing, Avoided } kind = Missing;
    std::string fault;
    double ms = 0;
    std::optional<long long> result;
    FloatingPointControl before;
    FloatingPointControl after;
    bool fpObserved = false;
};

struct Judgement {
    Verdict verdict = Verdict::Pass;
    std::string reason;
    std::vector<std::string> observed;
};

// Loading: a failure with the system's message and error code, or how long
// the entry point took.
Judgement JudgeLoad(bool loaded, double ms, const std::string& systemMessage, unsigned long error);

// One of the nine exports: whether a lookup by its name finds it, and the
// decorated names it is found by otherwise.
struct ExportSeen {
    std::string name;
    bool present = false;
    std::vector<std::string> decoratedAs;
};
Judgement JudgeExports(const std::vector<ExportSeen>& exports);

// GetCallBack; found: whether it is exported at all.
Judgement JudgeRegistration(bool found, const CallOutcome& call);

// The command sequence, in the order called, and the line each call makes
// in the report.
struct CommandSeen {
    std::string name;
    CallOutcome outcome;
    std::string described;
};
Judgement JudgeCommands(const std::vector<CommandSeen>& calls);

// The strings the sequence got back: how many, how many were null, and what
// was wrong with the others ("<label> returned a string that ...").
Judgement JudgeStrings(int strings, int nulls, const std::vector<std::string>& problems);

// The money report's findings (their texts already in UTF-8), or none when
// no report came back.
Judgement JudgeMoneyReport(const std::optional<MoneyReportFindings>& findings, char separator);

// The deposit callbacks seen up to the end of the watch after PelvarFree.
struct CallbacksSeen {
    long long total = 0;
    long long insideExport = 0;  // on the calling thread, inside an export
    long long outsideExport = 0; // on the calling thread, from a message pumped
    long long ownThreads = 0;    // on threads of the driver's
    int threads = 0;             // how many of those threads
    std::optional<double> firstAfterReBeginMs;
    long long beforeFree = 0;
    std::string badArgument; // what was wrong with an argument, if anything
    std::optional<CallOutcome::Kind> free;
    long long afterFree = 0;
    double watchMs = 0; // how long after PelvarFree they were counted
};
Judgement JudgeCallbacks(const CallbacksSeen& seen);

// A call whose floating-point control state was read before and after;
// who: "PelvarReBegin", "loading (the library's entry point)".
struct FloatingPointSeen {
    std::string who;
    FloatingPointControl before;
    FloatingPointControl after;
};
Judgement JudgeFloatingPoint(const std::vector<FloatingPointSeen>& calls);

// The load cycles: the figures sampled after the cycles in at, or where the
// cycles stopped.
struct CycleFigure {
    const char* name;
    const char* unit; // "KiB", or "" for a count
    double threshold; // growth per cycle that counts, in units; 0: shown only
    double scale;     // raw sample per unit
    std::vector<double> samples;
};
struct CyclesSeen {
    std::string avoided; // an export that ended an earlier child, so no cycle ran
    int cycles = 0;      // asked for
    double ms = 0;
    std::vector<int> at;
    std::vector<CycleFigure> figures;
    enum class Stop { None, NotLoaded, RegistrationFaulted, FreeFaulted, StillLoaded };
    Stop stop = Stop::None;
    int stoppedAt = 0;
    std::string stopDetail; // the error code or the fault
};
Judgement JudgeCycles(const CyclesSeen& seen);

// The flood: callbacks outside the driver's calls while another thread kept
// pinging the checker's window.
struct FloodSeen {
    long long calls = 0;
    double windowMs = 0;
    int peakPer100Ms = 0; // the most callbacks in any 100 ms
    long long pings = 0;
    double worstMs = 0;
    int unanswered = 0;
    unsigned timeoutMs = 0;
};
Judgement JudgeFlood(const FloodSeen& seen);

struct Growth {
    bool keepsGrowing = false; // rose in every part of the run, by threshold or more
    double perCycle = 0;       // after the warm-up
    bool judged = false;       // false: too few samples to say
};

// samples[i]: the figure after cycle cycles[i] (ascending). The first
// quarter is warm-up; the rest is cut in three parts, and the figure keeps
// growing when each part's median is above the one before and the growth
// per cycle over the rest is at least threshold.
Growth JudgeGrowth(const std::vector<int>& cycles, const std::vector<double>& samples,
                   double threshold);

// What the release check saw, and the verdict it makes of it.
struct ReleaseObservation {
    enum class Free { Returned, Faulted, Missing, NotCalled } free = Free::Returned;
    std::string freeText; // the fault, or why it was not called
    double freeMs = 0;
    // Threads that came with the driver and still run driver code after the
    // grace: "thread 12, started at 0x... in MurroTolvane.dll: <why>".
    std::vector<std::string> driverThreads;
    // Other threads that came while it was loaded and still run, none of
    // them in the driver's code: system ones are named, others warned of.
    std::vector<std::string> systemThreads;
    std::vector<std::string> foreignThreads;
    std::string lateTimer; // a timer of the driver's that fired after PelvarFree
    std::string lateCode;  // the driver's code that ran after it, on any thread
    bool unloadTried = false;
    bool unloaded = false;
    double unloadMs = 0;
    unsigned graceMs = 0;
    unsigned watchMs = 0;
    // The system raised none of the faults the code watch takes, so what
    // ran after PelvarFree was not seen.
    bool codeUnwatchable = false;
};

// Said in the report's head and in the release check where the code watch
// cannot run.
inline constexpr const char* kCodeUnwatchable =
    "the driver's code after PelvarFree could not be watched on this system: a timer or work "
    "item is seen only if it crashes";

// How PelvarFree's call reads for the release check.
void NoteFree(ReleaseObservation& seen, const CallOutcome& free);

// Whether the library may be unloaded. Before unloadTried the verdict says
// whether to try: a FAIL means it must not be.
Judgement JudgeRelease(const ReleaseObservation& seen);
