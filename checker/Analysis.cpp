#include "checker/Analysis.h"

#include <algorithm>

Growth JudgeGrowth(const std::vector<int>& cycles, const std::vector<double>& samples,
                   double threshold) {
    Growth growth;
    const std::size_t n = std::min(cycles.size(), samples.size());
    if (n < 8) {
        return growth;
    }
    const std::size_t start = n / 4;
    const std::size_t part = (n - start) / 3;
    auto median = [&](std::size_t from, std::size_t count) {
        std::vector<double> values(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(from + count));
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double m1 = median(start, part);
    const double m2 = median(start + part, part);
    const double m3 = median(start + 2 * part, n - start - 2 * part);
    const int span = cycles[n - 1] - cycles[start];
    growth.judged = true;
    growth.perCycle = span > 0 ? (samples[n - 1] - samples[start]) / span : 0;
    growth.keepsGrowing = m1 < m2 && m2 < m3 && growth.perCycle >= threshold;
    return growth;
}
