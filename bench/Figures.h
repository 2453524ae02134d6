#pragma once
// Portable: no Windows header may be included here.
// What every benchmark prints for scripts/bench: one FIGURE line per table
// row and PLOT lines for the picture, tab-separated.
#include <cstdio>
#include <string>

inline std::string Duration(double seconds) {
    char text[64];
    if (seconds < 1e-3) {
        std::snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
    } else if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3g s", seconds);
    }
    return text;
}

inline std::string Number(double value, const char* unit = "") {
    char text[64];
    std::snprintf(text, sizeof text, "%.4g%s", value, unit);
    return text;
}

// 100000 -> "100 000"
inline std::string Grouped(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), " ");
    }
    return n < 0 ? "-" + digits : digits;
}

// met: "yes", "NO", or "-" for a row without a target.
inline void Figure(const std::string& what, const std::string& baseline, const std::string& ours,
                   const std::string& ratio, const std::string& target, const char* met) {
    std::printf("FIGURE\t%s\t%s\t%s\t%s\t%s\t%s\n", what.c_str(), baseline.c_str(), ours.c_str(),
                ratio.c_str(), target.c_str(), met);
    std::fflush(stdout);
}

inline const char* Met(bool met) {
    return met ? "yes" : "NO";
}

// How much of its target a figure uses: 1 is the target itself, below 1 is
// met. For the picture's overview.
inline void Margin(const std::string& name, double used) {
    std::printf("MARGIN\t%s\t%.6g\n", name.c_str(), used);
    std::fflush(stdout);
}

inline void Plot(const std::string& series, double x, double y) {
    std::printf("PLOT\t%s\t%.9g\t%.9g\n", series.c_str(), x, y);
    std::fflush(stdout);
}
