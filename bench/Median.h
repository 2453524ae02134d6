#pragma once
// Portable: no Windows header may be included here.
#include <algorithm>
#include <vector>

// The median of the figures (0 for none): what the benchmarks report, since a
// shared machine slows single runs by far more than it speeds any.
inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
