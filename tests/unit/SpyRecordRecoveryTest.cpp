// What may still go to the trace at process end after a thread that held its
// lock was ended: no line twice, nothing after a line cut short, nothing
// written through a string or a handle that was halfway through changing.
#include <gtest/gtest.h>

#include "spy/record/WriteRecovery.h"

namespace {

struct Case {
    const char* name;
    HeldFor held;
    InterruptedWrite write;
    WriteRecovery expected;
};

TEST(SpyRecordRecovery, EachHolderStateLeavesWhatIsSafe) {
    constexpr std::uint64_t kBytes = 1000;
    const Case cases[] = {
        {"lock held between steps", HeldFor::Nothing, {}, {true, true, kBytes}},
        {"posted lines mid-append", HeldFor::ChangingPosted, {}, {true, false, kBytes}},
        {"part being switched", HeldFor::SwitchingPart, {}, {false, false, 0}},
        {"write of posted lines never began",
         HeldFor::Writing,
         {1000, 80, 1000, true},
         {true, true, 1000}},
        {"write of posted lines done, count not kept",
         HeldFor::Writing,
         {1000, 80, 1080, true},
         {true, false, 1080}},
        {"write of posted lines cut", HeldFor::Writing, {1000, 80, 1030, true}, {false, false, 0}},
        {"own line written, posted lines still waiting",
         HeldFor::Writing,
         {1000, 80, 1080, false},
         {true, true, 1080}},
        {"own line cut", HeldFor::Writing, {1000, 80, 1001, false}, {false, false, 0}},
        {"file moved back before the write",
         HeldFor::Writing,
         {1000, 80, 999, true},
         {false, false, 0}},
        {"file moved on past the write",
         HeldFor::Writing,
         {1000, 80, 1081, true},
         {false, false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WriteRecovery got = RecoverAfterHolder(c.held, kBytes, c.write);
        EXPECT_EQ(got.possible, c.expected.possible);
        if (got.possible) {
            EXPECT_EQ(got.keepPosted, c.expected.keepPosted);
            EXPECT_EQ(got.bytes, c.expected.bytes);
        }
    }
}

} // namespace
