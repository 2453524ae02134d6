// Callbacks and releases counted between the writer's intervals: exact
// counts, the first and last text, one line per thread.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "spy/record/CallbackTally.h"
#include "spy/record/JsonLine.h"
#include "spy/record/PointerSet.h"

namespace {

CallbackSample Sample(std::uint32_t tid, std::int64_t t, std::u16string_view text,
                      std::int64_t hostUs = 0, bool afterFree = false, bool improper = false) {
    CallbackSample s;
    s.tid = tid;
    s.t = t;
    s.text = text;
    s.hostUs = hostUs;
    s.afterFree = afterFree;
    s.improper = improper;
    return s;
}

TEST(SpyRecordTally, CountsPerThreadWithFirstAndLast) {
    CallbackTally tally;
    EXPECT_EQ(tally.TakeLines(5), "");
    tally.Add(Sample(7, 10, u"10,00", 3));
    tally.Add(Sample(9, 11, u"x", 1, true, true));
    tally.Add(Sample(7, 12, u"20,00", 8));
    tally.Add(Sample(7, 13, u"30,00", 2, true));
    tally.AddReleased(7);
    EXPECT_EQ(
        tally.TakeLines(100),
        "{\"ev\":\"callbacks\",\"t\":100,\"tid\":7,\"count\":3,\"first\":\"10,00\",\"last\":\"30,"
        "00\","
        "\"firstT\":10,\"lastT\":13,\"maxHostUs\":8,\"totalHostUs\":13,\"afterFree\":1,"
        "\"improper\":0,"
        "\"released\":1}\r\n"
        "{\"ev\":\"callbacks\",\"t\":100,\"tid\":9,\"count\":1,\"first\":\"x\",\"last\":\"x\","
        "\"firstT\":11,\"lastT\":11,\"maxHostUs\":1,\"totalHostUs\":1,\"afterFree\":1,\"improper\":"
        "1,"
        "\"released\":0}\r\n");
    // Taken means gone: the next interval starts from nothing.
    EXPECT_TRUE(tally.Empty());
    EXPECT_EQ(tally.TakeLines(200), "");
}

// A slow host callback outlasts the interval it started in: its time still
// reaches the next line.
TEST(SpyRecordTally, HostTimeAfterTheIntervalGoesIntoTheNext) {
    CallbackTally tally;
    tally.Add(Sample(4, 10, u"5,00"));
    EXPECT_NE(tally.TakeLines(100).find("\"count\":1,"), std::string::npos);
    tally.AddHostTime(4, 150000);
    EXPECT_EQ(tally.TakeLines(200),
              "{\"ev\":\"callbacks\",\"t\":200,\"tid\":4,\"count\":0,\"maxHostUs\":150000,"
              "\"totalHostUs\":150000,\"afterFree\":0,\"improper\":0,\"released\":0}\r\n");
}

TEST(SpyRecordTally, LongTextStillSaysItWasCut) {
    CallbackTally tally;
    const std::u16string longText(100000, u'9');
    tally.Add(Sample(1, 1, longText));
    const std::string lines = tally.TakeLines(2);
    EXPECT_NE(lines.find("\"cut\":"), std::string::npos);
    EXPECT_LT(lines.size(), 2 * kTextLimit + 400);
}

TEST(SpyRecordTally, ReleasesListAtMost64ButCountAll) {
    ReleaseTally tally;
    EXPECT_EQ(tally.TakeLine(1), "");
    tally.Add(0x10, 8);
    tally.Add(0x20, 8);
    EXPECT_EQ(
        tally.TakeLine(5),
        "{\"ev\":\"released\",\"t\":5,\"count\":2,\"ptrs\":[\"0x00000010\",\"0x00000020\"]}\r\n");
    for (int i = 0; i < 100; ++i) {
        tally.Add(static_cast<std::uint64_t>(i), 8);
    }
    const std::string line = tally.TakeLine(6);
    EXPECT_NE(line.find("\"count\":100,"), std::string::npos);
    std::size_t listed = 0;
    for (std::size_t at = line.find("\"0x"); at != std::string::npos;
         at = line.find("\"0x", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, ReleaseTally::kListed);
}

// Appended to a line being formed (the host's call line), the release line
// is the one TakeLine gives, and it is taken.
TEST(SpyRecordTally, ReleaseLineIntoALine) {
    ReleaseTally tally;
    LineBuffer line;
    line.Add("{}\r\n");
    tally.TakeLineInto(line, 1);
    EXPECT_EQ(line.View(), "{}\r\n");
    tally.Add(0x10, 16);
    tally.Add(0, 16);
    tally.TakeLineInto(line, 5);
    EXPECT_EQ(line.View(), "{}\r\n{\"ev\":\"released\",\"t\":5,\"count\":2,\"ptrs\":"
                           "[\"0x0000000000000010\",\"0x0\"]}\r\n");
    EXPECT_EQ(tally.TakeLine(5), "");
}

// The set of strings not yet released, against a plain map: a small limit
// is reached, the table grows while entries are in it, and its runs collide
// and wrap around, so every way a removal has to shift the entries after it
// back is taken. What the set answers decides a driver's FAIL: it must never
// forget an entry it said it kept.
TEST(SpyRecordPointerSet, AgreesWithAPlainMap) {
    for (const std::size_t limit : {std::size_t{12}, std::size_t{1000}}) {
        SCOPED_TRACE(limit);
        PointerSet set(limit);
        std::map<std::uint64_t, std::int64_t> model;
        std::mt19937 random(7);
        for (int step = 1; step <= 40000; ++step) {
            // Aligned like heap blocks, from few enough that they recur.
            const std::uint64_t pointer = 0x10000 + 16 * (random() % (limit * 3));
            if (random() % 2 == 0) {
                const bool kept = model.count(pointer) == 1 || model.size() < limit;
                ASSERT_EQ(set.Put(pointer, step), kept) << step;
                if (kept) {
                    model[pointer] = step;
                }
            } else {
                ASSERT_EQ(set.Erase(pointer), model.erase(pointer) == 1) << step;
            }
            ASSERT_EQ(set.Size(), model.size()) << step;
            const auto found = model.find(pointer);
            ASSERT_EQ(set.Find(pointer), found == model.end() ? 0 : found->second) << step;
        }
        for (const auto& [pointer, seq] : model) {
            EXPECT_EQ(set.Find(pointer), seq);
            EXPECT_TRUE(set.Erase(pointer));
        }
        EXPECT_EQ(set.Size(), 0u);
        EXPECT_FALSE(set.Put(0, 1));
        EXPECT_FALSE(set.Erase(0));
        EXPECT_EQ(set.Find(0), 0);
    }
}

} // namespace
