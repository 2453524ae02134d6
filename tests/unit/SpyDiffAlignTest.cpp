// The aligner of DrvSpy diff: a longest common subsequence while the
// threads are close, a valid alignment at bounded cost when they are not.
#include "spy/diff/Align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using Sequence = std::vector<std::uint32_t>;

Sequence FromText(const std::string& text) {
    return Sequence(text.begin(), text.end());
}

std::size_t LcsLength(const Sequence& a, const Sequence& b) {
    std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            next[j] = a[i] == b[j] ? row[j + 1] + 1 : std::max(row[j], next[j + 1]);
        }
        std::swap(row, next);
    }
    return row[0];
}

// Every pair is of equal symbols and both positions rise.
::testing::AssertionResult Valid(const Sequence& a, const Sequence& b, const Alignment& got) {
    long long lastA = -1, lastB = -1;
    for (const auto& [i, j] : got.matches) {
        if (i >= a.size() || j >= b.size() || a[i] != b[j] || i <= lastA || j <= lastB) {
            return ::testing::AssertionFailure()
                   << "pair (" << i << ", " << j << ") after (" << lastA << ", " << lastB << ")";
        }
        lastA = i;
        lastB = j;
    }
    return ::testing::AssertionSuccess();
}

TEST(SpyDiffAlign, FindsALongestCommonSubsequence) {
    struct Case {
        const char* a;
        const char* b;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", ""},
        {"", "abc"},
        {"abc", "abc"},
        {"abcd", "abxcd"},
        {"abxcd", "abcd"},
        {"abc", "xyz"},
        {"aaaa", "aa"},
        {"abab", "baba"},
        {"abcabba", "cbabac"},
        {"xaby", "ab"},
        {"ab", "xaby"},
        {"pqpqpqpq", "pqpqxpqpq"},
    };
    for (const Case& c : cases) {
        const Sequence a = FromText(c.a), b = FromText(c.b);
        const Alignment got = AlignSequences(a, b);
        EXPECT_TRUE(got.exact) << c.a << " / " << c.b;
        EXPECT_TRUE(Valid(a, b, got)) << c.a << " / " << c.b;
        EXPECT_EQ(got.matches.size(), LcsLength(a, b)) << c.a << " / " << c.b;
    }
}

// One inserted call in a long poll pairs every call after it with its own.
TEST(SpyDiffAlign, AnInsertedCallShiftsNothingAfterIt) {
    Sequence a;
    for (std::uint32_t i = 0; i < 200'000; ++i) {
        a.push_back(i % 4 == 0 ? 1 : 2);
    }
    Sequence b = a;
    b.insert(b.begin() + 1000, 3);
    b.erase(b.begin() + 150'000);
    const Alignment got = AlignSequences(a, b);
    ASSERT_TRUE(got.exact);
    ASSERT_TRUE(Valid(a, b, got));
    EXPECT_EQ(got.matches.size(), a.size() - 1);
    // An inserted call moves the rest by one, a removed one back; which of
    // a few equal calls side by side was removed is the aligner's choice.
    for (const auto& [i, j] : got.matches) {
        if (i >= 1000 && i < 149'990) {
            ASSERT_EQ(j, i + 1) << i;
        } else if (i > 150'010) {
            ASSERT_EQ(j, i) << i;
        }
    }
}

// Past the bound on differences, at a cost that grows with the length only.
TEST(SpyDiffAlign, FarApartTracesAreAlignedByWindowsInBoundedTime) {
    std::mt19937 random(7);
    Sequence a, b;
    for (int i = 0; i < 100'000; ++i) {
        a.push_back(random() % 3);
        b.push_back(random() % 3);
    }
    const auto start = std::chrono::steady_clock::now();
    const Alignment got = AlignSequences(a, b);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(got.exact);
    EXPECT_TRUE(Valid(a, b, got));
    // Random three-letter texts share about two thirds; windows find most.
    EXPECT_GT(got.matches.size(), a.size() / 2);
    EXPECT_LT(seconds, 60.0); // sanitizers and a busy machine: a generous bound
}

// Small bounds force each way on random small inputs: always valid, and
// exact only where it is a longest common subsequence.
TEST(SpyDiffAlign, EveryWayIsValidAndExactMeansLongest) {
    std::mt19937 random(11);
    AlignLimits tight;
    tight.maxDifferences = 6;
    tight.window = 8;
    for (int round = 0; round < 2000; ++round) {
        Sequence a(random() % 40), b(random() % 40);
        for (auto& x : a) {
            x = random() % 4;
        }
        for (auto& x : b) {
            x = random() % 4;
        }
        for (const AlignLimits& limits : {AlignLimits{}, tight}) {
            const Alignment got = AlignSequences(a, b, limits);
            ASSERT_TRUE(Valid(a, b, got)) << round;
            if (got.exact) {
                ASSERT_EQ(got.matches.size(), LcsLength(a, b)) << round;
            }
        }
        ASSERT_TRUE(AlignSequences(a, b).exact) << round; // 80 calls: within the default bound
    }
}

} // namespace
