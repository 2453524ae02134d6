// DrvSpy diff's aligner on made-up pairs of call sequences: every pair it
// gives is of the same export with both positions rising, and an alignment
// it calls exact is a longest common subsequence. Small bounds from the
// input send it down the windowed way too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "spy/diff/Align.h"

namespace {

std::size_t LcsLength(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            next[j] = a[i] == b[j] ? row[j + 1] + 1 : std::max(row[j], next[j + 1]);
        }
        std::swap(row, next);
    }
    return row[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // The first bytes: where a ends, the bounds, how many different exports.
    const std::size_t split = 3 + (size - 3) * data[0] / 256;
    AlignLimits limits;
    limits.maxDifferences = data[1] % 16 == 0 ? 1000 : data[1] % 16;
    limits.window = 2 + data[2] % 32;
    limits.maxSteps = data[1] & 0x80 ? 50 : limits.maxSteps;
    const unsigned kinds = 1 + (data[2] >> 5);
    std::vector<std::uint32_t> a, b;
    for (std::size_t i = 3; i < size; ++i) {
        (i < split ? a : b).push_back(data[i] % kinds);
    }
    const Alignment got = AlignSequences(a, b, limits);
    long long lastA = -1, lastB = -1;
    for (const auto& [i, j] : got.matches) {
        if (i >= a.size() || j >= b.size() || a[i] != b[j] || static_cast<long long>(i) <= lastA ||
            static_cast<long long>(j) <= lastB) {
            std::abort();
        }
        lastA = i;
        lastB = j;
    }
    if (got.exact && a.size() * b.size() <= 1'000'000 && got.matches.size() != LcsLength(a, b)) {
        std::abort();
    }
    return 0;
}
