#pragma once
// Portable: no Windows header may be included here.
// Which calls of one host thread in two traces are the same call: the
// exports the thread called, in its order, aligned so that one inserted
// call shifts nothing after it. A longest common subsequence, found by
// Myers' O(ND) walk while the traces are close; past a bound on the
// differences (a day's trace against another day's), a windowed alignment
// whose cost grows with the length only.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct AlignLimits {
    // The most differences Myers' walk looks for: its history holds about
    // the square of them, in 32-bit numbers.
    std::size_t maxDifferences = 1000;
    // The most steps it may take along equal runs before it gives up, so
    // that long repetitive traces (the same poll a hundred thousand times)
    // cannot take minutes.
    std::size_t maxSteps = 60'000'000;
    // The windowed alignment's square, in calls on each side.
    std::size_t window = 256;
};

struct Alignment {
    // Pairs (position in a, position in b) of the same export, both rising.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
    bool exact = false; // a longest common subsequence (not the windowed one)
};

Alignment AlignSequences(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                         const AlignLimits& limits = {});
