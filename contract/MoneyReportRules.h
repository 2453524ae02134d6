#pragma once
// Portable: no Windows header may be included here.
// The money report judged by the console's rules: what DrvCheck asks of the
// report it gets and DrvSpy of every report a driver gave a POS program.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
