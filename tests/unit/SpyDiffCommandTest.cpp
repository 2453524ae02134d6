// DrvSpy diff's command line: two traces, the JUnit file and the time
// factor, each refused with one line when it is wrong.
#include "spy/tool/Command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The first and second bare paths become path and other, in that order, whatever options stand
// between them. Without --time-factor the factor is 3.0.
TEST(SpyDiffCommand, ReadsTwoTracesAndItsOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string a, b, junit;
        double factor;
    };
    const std::vector<Case> cases = {
        {{"diff", "old.drvspy", "new.drvspy"}, "old.drvspy", "new.drvspy", "", 3.0},
        {{"diff", "--junit", "d.xml", "a", "b"}, "a", "b", "d.xml", 3.0},
        {{"diff", "a", "--time-factor", "10", "b"}, "a", "b", "", 10.0},
        {{"diff", "a", "b", "--time-factor", "1.5"}, "a", "b", "", 1.5},
    };
    for (const Case& c : cases) {
        const SpyCommandParse parse = ParseSpyCommand(c.args);
        ASSERT_TRUE(parse.command) << c.args.size() << ": " << parse.error;
        EXPECT_EQ(parse.command->kind, SpyCommand::Kind::Diff);
        EXPECT_EQ(parse.command->path, c.a);
        EXPECT_EQ(parse.command->other, c.b);
        EXPECT_EQ(parse.command->junit, c.junit);
        EXPECT_DOUBLE_EQ(parse.command->timeFactor, c.factor);
    }
}

// --time-factor has to read in full as a number from 1 to 1000000 written with a dot. So 0.5 is
// out of range, "3,5" is not read as three and a half, and a lone dot is not a number. A second
// --junit is refused, and a third path is named in the message.
TEST(SpyDiffCommand, RefusesWhatIsWrongInOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"diff"}, "diff needs two trace files: the one before and the one after"},
        {{"diff", "a"}, "diff needs two trace files: the one before and the one after"},
        {{"diff", "a", "b", "c"}, "two traces only for diff, not also 'c'"},
        {{"diff", "a", ""}, "an empty path for diff"},
        {{"diff", "a", "b", "--junit"}, "--junit needs a path after it"},
        {{"diff", "a", "b", "--junit", "x", "--junit", "y"}, "--junit is given twice"},
        {{"diff", "a", "b", "--time-factor"}, "--time-factor needs a number after it, such as 3"},
        {{"diff", "a", "b", "--time-factor", "0.5"},
         "--time-factor needs a number from 1 to 1000000, such as 3, not '0.5'"},
        {{"diff", "a", "b", "--time-factor", "3,5"},
         "--time-factor needs a number from 1 to 1000000, such as 3, not '3,5'"},
        {{"diff", "a", "b", "--time-factor", "."},
         "--time-factor needs a number from 1 to 1000000, such as 3, not '.'"},
        {{"diff", "a", "b", "--fast"}, "unknown option '--fast' for diff"},
    };
    for (const Case& c : cases) {
        const SpyCommandParse parse = ParseSpyCommand(c.args);
        EXPECT_FALSE(parse.command) << c.error;
        EXPECT_EQ(parse.error, c.error);
    }
}

} // namespace
