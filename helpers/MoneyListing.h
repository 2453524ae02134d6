#pragma once
// Portable: no Windows header may be included here.
// Turns the driver's money report into the lines of the money level listing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Words shown for the level letters, already in the code page of the
// controls (the caller converts them once).
struct LevelWords {
    std::string fel;  // X
    std::string tom;  // E
    std::string lag;  // L
    std::string hog;  // H
    std::string full; // F
    std::string ok;   // O
};

struct MoneyListing {
    std::vector<std::string> lines;   // in order; kept even when error is set
    std::optional<std::string> error; // message that stopped the listing
};

// Sections split at ';' (the first two only), entries at ',' (only those
// followed by a comma), fields at ':'. The first section's lines read
// "<value> <count>st <word>", the second's "<value>kr <count>st <word>".
// One pass over the report, with the results of the per-index field loop.
MoneyListing MoneyReportToLines(std::string_view report, char decimalSeparator,
                                const LevelWords& words);
