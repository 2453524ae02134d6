#pragma once
// Portable: no Windows header may be included here.
// The judgements the checks make from what they observed: whether a figure
// keeps growing over the load cycles, and (shared with DrvSpy, in contract/)
// the money report read by the console's rules and a changed floating-point
// state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/FloatingPointChange.h"
#include "contract/MoneyReportRules.h"
#include "contract/Report.h"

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
    bool unloadTried = false;
    bool unloaded = false;
    double unloadMs = 0;
    unsigned graceMs = 0;
    unsigned watchMs = 0;
};

struct Judgement {
    Verdict verdict = Verdict::Pass;
    std::string reason;
    std::vector<std::string> observed;
};

// Whether the library may be unloaded. Before unloadTried the verdict says
// whether to try: a FAIL means it must not be.
Judgement JudgeRelease(const ReleaseObservation& seen);
