#include "spy/diff/Align.h"

#include <algorithm>

namespace {

using Matches = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kUnreached = UINT32_MAX;

// Myers' greedy walk over a[0..n) and b[0..m), with the furthest point of
// each diagonal kept per number of differences so that the path can be
// walked back. Diagonal k holds the points x - y = k; a step right drops a
// call of a, a step down adds one of b. Only points inside the grid are
// taken, so the walk back never leaves it. False when the bounds are hit.
bool Myers(const std::uint32_t* a, std::size_t n, const std::uint32_t* b, std::size_t m,
           std::uint32_t offset, const AlignLimits& limits, Matches& out) {
    const long long rows = static_cast<long long>(n), cols = static_cast<long long>(m);
    const long long maxD =
        static_cast<long long>(std::min<std::size_t>(n + m, limits.maxDifferences));
    // history[d * (d + 1) / 2 + (k + d) / 2]: the furthest x on diagonal k after d differences.
    std::vector<std::uint32_t> history;
    std::size_t steps = 0;
    auto at = [&history](long long d, long long k) -> std::uint32_t {
        if (k < -d || k > d) {
            return kUnreached;
        }
        return history[static_cast<std::size_t>(d * (d + 1) / 2 + (k + d) / 2)];
    };
    // Where diagonal k is entered after d differences, from d - 1: down from
    // k + 1 or right from k - 1, whichever reaches further. down tells which.
    auto enter = [&](long long d, long long k, bool& down) -> long long {
        long long best = -1;
        const std::uint32_t above = at(d - 1, k + 1);
        if (above != kUnreached && static_cast<long long>(above) - k <= cols) {
            best = above;
            down = true;
        }
        const std::uint32_t left = at(d - 1, k - 1);
        if (left != kUnreached && static_cast<long long>(left) + 1 <= rows &&
            static_cast<long long>(left) + 1 > best) {
            best = static_cast<long long>(left) + 1;
            down = false;
        }
        return best;
    };
    for (long long d = 0; d <= maxD; ++d) {
        const std::size_t base = history.size();
        history.resize(base + static_cast<std::size_t>(d + 1), kUnreached);
        for (long long k = -d; k <= d; k += 2) {
            long long x = 0;
            if (d > 0) {
                bool down = false;
                x = enter(d, k, down);
                if (x < 0) {
                    continue;
                }
            }
            long long y = x - k;
            if (y < 0 || y > cols) {
                continue;
            }
            const long long from = x;
            while (x < rows && y < cols && a[x] == b[y]) {
                ++x;
                ++y;
            }
            steps += static_cast<std::size_t>(x - from) + 1;
            history[base + static_cast<std::size_t>((k + d) / 2)] = static_cast<std::uint32_t>(x);
            if (x == rows && y == cols) {
                // Walk back from the end, each snake's matches from its end.
                Matches reversed;
                long long cd = d, ck = k, cx = x;
                while (true) {
                    long long start = 0;
                    bool down = false;
                    long long px = 0, pk = 0;
                    if (cd > 0) {
                        start = enter(cd, ck, down);
                        pk = down ? ck + 1 : ck - 1;
                        px = down ? start : start - 1;
                    }
                    for (long long sx = cx; sx > start; --sx) {
                        reversed.emplace_back(static_cast<std::uint32_t>(sx - 1) + offset,
                                              static_cast<std::uint32_t>(sx - 1 - ck) + offset);
                    }
                    if (cd == 0) {
                        break;
                    }
                    --cd;
                    ck = pk;
                    cx = px;
                }
                out.insert(out.end(), reversed.rbegin(), reversed.rend());
                return true;
            }
        }
        if (steps > limits.maxSteps) {
            return false;
        }
    }
    return false;
}

// Past Myers' bounds: a square of window calls on each side, its longest
// common subsequence by the table, kept up to the middle of the square and
// the square moved on from there. The cost per call is the window's, whatever
// the length.
void Windowed(const std::uint32_t* a, std::size_t n, const std::uint32_t* b, std::size_t m,
              std::uint32_t offset, std::size_t window, Matches& out) {
    window = std::clamp<std::size_t>(window, 2, 4096);
    std::vector<std::uint16_t> table;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        const std::size_t wa = std::min(window, n - i), wb = std::min(window, m - j);
        const bool last = wa == n - i && wb == m - j;
        const std::size_t stride = wb + 1;
        table.assign((wa + 1) * stride, 0);
        // table[x * stride + y]: the longest common subsequence of a[i+x..i+wa) and b[j+y..j+wb).
        for (std::size_t x = wa; x-- > 0;) {
            for (std::size_t y = wb; y-- > 0;) {
                table[x * stride + y] =
                    a[i + x] == b[j + y]
                        ? static_cast<std::uint16_t>(table[(x + 1) * stride + y + 1] + 1)
                        : std::max(table[(x + 1) * stride + y], table[x * stride + y + 1]);
            }
        }
        const std::size_t half = last ? SIZE_MAX : window / 2;
        std::size_t x = 0, y = 0;
        while (x < wa && y < wb && x < half && y < half) {
            if (a[i + x] == b[j + y] &&
                table[x * stride + y] == table[(x + 1) * stride + y + 1] + 1) {
                out.emplace_back(static_cast<std::uint32_t>(i + x) + offset,
                                 static_cast<std::uint32_t>(j + y) + offset);
                ++x;
                ++y;
            } else if (table[(x + 1) * stride + y] >= table[x * stride + y + 1]) {
                ++x;
            } else {
                ++y;
            }
        }
        i += x;
        j += y;
    }
}

} // namespace

Alignment AlignSequences(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                         const AlignLimits& limits) {
    Alignment alignment;
    const std::size_t n = a.size(), m = b.size();
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && a[prefix] == b[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && a[n - 1 - suffix] == b[m - 1 - suffix]) {
        ++suffix;
    }
    alignment.matches.reserve(std::min(n, m));
    for (std::size_t i = 0; i < prefix; ++i) {
        alignment.matches.emplace_back(static_cast<std::uint32_t>(i),
                                       static_cast<std::uint32_t>(i));
    }
    // The differences all lie between the equal ends; a and b both start
    // the middle at prefix.
    const std::uint32_t* ma = a.data() + prefix;
    const std::uint32_t* mb = b.data() + prefix;
    const std::size_t mn = n - prefix - suffix, mm = m - prefix - suffix;
    const std::size_t kept = alignment.matches.size();
    alignment.exact =
        Myers(ma, mn, mb, mm, static_cast<std::uint32_t>(prefix), limits, alignment.matches);
    if (!alignment.exact) {
        alignment.matches.resize(kept);
        Windowed(ma, mn, mb, mm, static_cast<std::uint32_t>(prefix), limits.window,
                 alignment.matches);
    }
    for (std::size_t i = 0; i < suffix; ++i) {
        alignment.matches.emplace_back(static_cast<std::uint32_t>(n - suffix + i),
                                       static_cast<std::uint32_t>(m - suffix + i));
    }
    return alignment;
}
