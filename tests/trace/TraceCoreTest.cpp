// The trace's portable parts: the ring, the recorder across threads, and the
// text a technician reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "helpers/Trace.h"

namespace {

// Puts n into arguments as text, so the tests can parse it back to check which rows survived and
// in what order.
TraceRow Numbered(std::uint32_t thread, int n) {
    TraceRow row;
    row.thread = thread;
    row.kind = TraceKind::Callback;
    row.arguments = std::to_string(n);
    return row;
}

// Capacity 3 with pushes 1 to 5: rows 1 and 2 are evicted, so two are counted as dropped and index
// 0 is the oldest kept row, "3". Clear resets both the size and the drop count, and the next push
// lands at index 0 again.
TEST(TraceRing, KeepsTheNewestRowsOldestFirstAndCountsTheDropped) {
    TraceRing ring(3);
    for (int i = 1; i <= 5; ++i) {
        ring.Push(Numbered(0, i));
    }
    ASSERT_EQ(ring.Size(), 3u);
    EXPECT_EQ(ring.Dropped(), 2u);
    EXPECT_EQ(ring[0].arguments, "3");
    EXPECT_EQ(ring[2].arguments, "5");
    ring.Clear();
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_EQ(ring.Dropped(), 0u);
    ring.Push(Numbered(0, 9));
    EXPECT_EQ(ring[0].arguments, "9");
}

TEST(TraceRecorder, RowsNotTakenYetAreBoundedAndTheirDropsReachTheView) {
    // The recorder holds at most 4 untaken rows; six records drop 1 and 2 before any take.
    TraceRecorder recorder(4);
    TraceRing view(4);
    for (int i = 1; i <= 6; ++i) {
        recorder.Record(Numbered(0, i));
    }
    recorder.TakeInto(view);
    ASSERT_EQ(view.Size(), 4u);
    EXPECT_EQ(view[0].arguments, "3");
    // The recorder's two drops are carried into the view's count.
    EXPECT_EQ(view.Dropped(), 2u);
    // The view drops in turn, and a take finds only what came since.
    recorder.Record(Numbered(0, 7));
    recorder.TakeInto(view);
    EXPECT_EQ(view[3].arguments, "7");
    // The view was full with 3 to 6, so taking 7 evicts 3 and raises the view's count from 2 to 3.
    EXPECT_EQ(view.Dropped(), 3u);
    recorder.TakeInto(view);
    // A second take with nothing new recorded changes nothing.
    EXPECT_EQ(view.Size(), 4u);
    // Clearing forgets what waits, and its drops.
    recorder.Record(Numbered(0, 8));
    recorder.Clear();
    TraceRing fresh(4);
    recorder.TakeInto(fresh);
    EXPECT_EQ(fresh.Size(), 0u);
    EXPECT_EQ(fresh.Dropped(), 0u);
}

// Four threads each record 50000 numbered rows while the main thread keeps taking. The view can
// hold all 200000, but the recorder holds only 1000 untaken rows, so drops happen only there. The
// sum check shows that every row was either kept or counted as dropped.
TEST(TraceRecorder, SeveralThreadsRecordWhileTheViewTakesAndNothingIsLostOrReordered) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50000;
    TraceRecorder recorder(1000);
    TraceRing view(kThreads * kEach);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                recorder.Record(Numbered(static_cast<std::uint32_t>(t), i));
            }
            --running;
        });
    }
    // running falls to 0 only after every thread's last Record, and the take after the joins
    // collects whatever remains.
    while (running > 0) {
        recorder.TakeInto(view);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    recorder.TakeInto(view);
    EXPECT_EQ(view.Size() + view.Dropped(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> last(kThreads, -1);
    for (std::size_t i = 0; i < view.Size(); ++i) {
        const int n = std::stoi(view[i].arguments);
        // last starts at -1, so a thread's first row 0 passes. Gaps from dropped rows are allowed,
        // but a number repeated or lower than one before it from the same thread fails.
        ASSERT_GT(n, last[view[i].thread]) << "thread " << view[i].thread;
        last[view[i].thread] = n;
    }
}

// The amount is a count of ten-thousandths: 125000 shows as 12,5000. -1 shows as -0,0001, keeping
// its sign although the integer part is 0. The int64 extremes show that neither sign overflows.
TEST(TraceText, AmountShowsTheIntegerAndTheValueItStandsFor) {
    struct Row {
        std::int64_t amount;
        char separator;
        const char* text;
    };
    const Row rows[] = {
        {1000000, ',', "1000000 (100,0000)"},
        {1000000, '.', "1000000 (100.0000)"},
        {0, ',', "0 (0,0000)"},
        {125000, ',', "125000 (12,5000)"},
        {-1, ',', "-1 (-0,0001)"},
        {-35000, ',', "-35000 (-3,5000)"},
        {std::numeric_limits<std::int64_t>::max(), ',',
         "9223372036854775807 (922337203685477,5807)"},
        {std::numeric_limits<std::int64_t>::min(), ',',
         "-9223372036854775808 (-922337203685477,5808)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TraceAmount(row.amount, row.separator), row.text);
    }
}

// Used as the shown-function: any character above U+00FF counts as not shown and is escaped.
bool Latin1Only(char32_t c) {
    return c <= 0xFF;
}

TEST(TraceText, StringsAreQuotedWithTheirLengthAndMadeVisible) {
    struct Row {
        std::u16string text;
        TraceShownFn shown;
        const char* quoted;
    };
    const Row rows[] = {
        {u"", nullptr, "\"\" (0)"},
        {u"12,50", nullptr, "\"12,50\" (5)"},
        {std::u16string(u"a\0b", 3), nullptr, "\"a\\0b\" (3)"},
        {u"say \"hi\"\\", nullptr, "\"say \\\"hi\\\"\\\\\" (9)"},
        {u"\t\r\n\x01\x7F\x85", nullptr, "\"\\t\\r\\n\\u0001\\u007F\\u0085\" (6)"},
        {u"Låg", nullptr, "\"L\xC3\xA5g\" (3)"},
        {u"Låg\u1234", Latin1Only, "\"L\xC3\xA5g\\u1234\" (4)"},
        {u"\U0001F600", nullptr, "\"\xF0\x9F\x98\x80\" (2)"},
        {u"\U0001F600", Latin1Only, "\"\\U0001F600\" (2)"},
        {std::u16string(1, u'\xD800') + u"x", nullptr, "\"\\uD800x\" (2)"},
        {u"x" + std::u16string(1, u'\xDC00'), nullptr, "\"x\\uDC00\" (2)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TraceQuoted(row.text, row.shown), row.quoted);
    }
}

// With limit 4, the limit counts source characters, not escape bytes, and a surrogate pair is
// never split: "abc" plus a pair stops after c, while "ab" plus a pair fits exactly. The
// parentheses always hold the full length.
TEST(TraceText, LongStringsAreCutAfterTheLimitButKeepTheirLength) {
    struct Row {
        std::u16string text;
        const char* quoted;
    };
    const Row rows[] = {
        {u"abcd", "\"abcd\" (4)"},
        {u"abcde", "\"abcd\"... (5)"},
        {std::u16string(u"ab\0\0\0\0", 6), "\"ab\\0\\0\"... (6)"}, // escapes do not count
        {u"abc\U0001F600", "\"abc\"... (5)"},                      // a pair is not split
        {u"ab\U0001F600", "\"ab\xF0\x9F\x98\x80\" (4)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TraceQuoted(row.text, nullptr, 4), row.quoted);
    }
    // Each '5' is one byte, so the result is kTraceQuoteLimit bytes plus the quotes, the ellipsis
    // and " (1000000)".
    const std::string report = TraceQuoted(std::u16string(1000000, u'5'));
    EXPECT_EQ(report.size(), kTraceQuoteLimit + std::string("\"\"... (1000000)").size());
}

// Only the length is kept; a length of 0 gives empty quotes.
TEST(TraceText, PrivateTextsShowOnlyTheirLength) {
    EXPECT_EQ(TraceMasked(1), "\"*\" (1)");
    EXPECT_EQ(TraceMasked(0), "\"\" (0)");
}

// 1234567 ns becomes "1,235" ms, rounded to three decimals, and a duration of 499 ns becomes
// "0,000". A row from another thread is marked "(not UI)", and a callback's duration cell is
// empty.
TEST(TraceText, CellsAndTabSeparatedLines) {
    TraceRow call;
    call.timeNs = 1234567;
    call.durationNs = 499;
    call.thread = 42;
    call.kind = TraceKind::Call;
    call.exportName = "PelvarGetOverallStatus";
    call.result = "\"a\tb\" (3)"; // a tab here would split the line
    TraceRow callback;
    callback.timeNs = 2000000000;
    callback.thread = 7;
    callback.foreignThread = true;
    callback.kind = TraceKind::Callback;
    callback.arguments = "\"1\" (1)";

    const auto cells = TraceCells(call, ',');
    EXPECT_EQ(cells[0], "1,235");
    EXPECT_EQ(cells[1], "42");
    EXPECT_EQ(cells[2], "call");
    EXPECT_EQ(cells[6], "0,000");
    EXPECT_EQ(TraceCells(callback, '.')[1], "7 (not UI)");
    EXPECT_EQ(TraceCells(callback, '.')[6], "") << "a callback is not timed";

    std::string tsv = TraceTsvHeader();
    AppendTraceTsvLine(tsv, call, ',');
    AppendTraceTsvLine(tsv, callback, ',');
    // Each line ends in CRLF, and empty cells stay as empty fields between tabs. The tab inside
    // the result is written as \t, so the call line still has seven columns.
    EXPECT_EQ(tsv, "Tid (ms)\tTr\xC3\xA5"
                   "d\tTyp\tExport\tArgument\tResultat\tVaraktighet (ms)\r\n"
                   "1,235\t42\tcall\tPelvarGetOverallStatus\t\t\"a\\tb\" (3)\t0,000\r\n"
                   "2000,000\t7 (not UI)\tcallback\t\t\"1\" (1)\t\t\r\n");
}

} // namespace
