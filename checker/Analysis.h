#pragma once
// Portable: no Windows header may be included here.
// The judgements the checks make from what they observed: the money report
// read by the console's rules, a changed floating-point state, and whether a
// figure keeps growing over the load cycles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/Report.h"
#include "helpers/MoneyListing.h"

struct MoneyReportFindings {
    std::vector<std::string> lines;     // what the console lists, in the code page
    std::optional<std::string> failure; // the unreadable value that stops the listing
    std::vector<std::string> warnings;  // what the console ignores or shows unchanged, the
                                        // first kMaxFindings of them
    long long moreWarnings = 0;         // beyond those
    long long entries = 0;              // entries the console reads
};

inline constexpr std::size_t kMaxFindings = 20;

// report: the money report in the system's code page, as the console holds
// it. A failure names the entry; warnings are an unknown or missing level
// letter, text after the last comma of a section, a third section and an
// empty report. One pass: a report of a million entries takes no longer
// than the console's own listing of it.
MoneyReportFindings AnalyseMoneyReport(std::string_view report, char decimalSeparator,
                                       const LevelWords& words);

// The floating-point control state a call left behind.
struct FloatingPointControl {
    std::uint16_t x87 = 0;
    std::uint32_t mxcsr = 0;
    std::uint8_t x87Depth = 0; // registers of the x87 stack in use
    bool operator==(const FloatingPointControl&) const = default;
};

// What changed between two states, in words: "x87 precision 64 -> 53 bits
// (control word 037f -> 027f)", "MXCSR flush-to-zero on (1f80 -> 9f80)".
// "x87 register stack holding 1 value", when a call left more in use than
// it found (a caller expects it empty). Empty when nothing of the control
// state changed (the x87 status and MXCSR's sticky flags are not control
// state).
std::string DescribeFloatingPointChange(FloatingPointControl before, FloatingPointControl after);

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
