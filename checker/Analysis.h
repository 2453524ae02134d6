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
