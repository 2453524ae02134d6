#pragma once
// Portable: no Windows header may be included here.
// Money reports of any length, shaped like the unit's own: values in
// hundredths, a level letter and a count per entry, every entry ended by a
// comma, coins and notes in two sections.
#include <string>

inline std::string MakeMoneyReport(int entries) {
    static constexpr char kLetters[] = "XELHFO";
    std::string report;
    report.reserve(static_cast<std::size_t>(entries) * 12 + 1);
    const int coins = entries / 2;
    for (int i = 0; i < entries; ++i) {
        if (i == coins) {
            report += ';';
        }
        report += std::to_string(50 * (1 + i % 400));
        report += ':';
        report += kLetters[i % 6];
        report += std::to_string(i % 250);
        report += ',';
    }
    return report;
}
