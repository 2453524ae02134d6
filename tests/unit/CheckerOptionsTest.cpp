/*
 * Table-driven tests of ParseCommandLine and UsageText. Each row feeds an argument vector to the
 * parser and compares either its error text or a single line built by Described that renders every
 * Options field, while Joined labels the row in failure output. The accepted rows fix the
 * defaults: 100 cycles, amount text "100", a 10000 ms timeout, and no path or JUnit file. The
 * rejected rows fix each message's exact wording, and also that only the first mistake is
 * reported. The usage test checks the help text for content and size rather than exact wording.
 */
#include "checker/core/Options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Brackets each argument so that empty strings and embedded blanks stay visible in the trace:
// {"--junit", "out dir/r.xml"} becomes "[--junit] [out dir/r.xml]", and {""} becomes "[]".
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += (text.empty() ? "[" : " [") + arg + "]";
    }
    return text;
}

// Every field in one line, so that a table row states all of them at once.
std::string Described(const Options& o) {
    std::ostringstream out;
    // value_or("-") shows an absent optional as a dash, and with no boolalpha set the flags stream
    // as 0 or 1, which is the form every expected row uses.
    out << "path=" << o.dllPath.value_or("-") << " cycles=" << o.cycles
        << " amount=" << o.amountText << " timeout=" << o.timeoutMs
        << " junit=" << o.junitPath.value_or("-") << " quick=" << o.quick << " help=" << o.help
        << " version=" << o.version;
    return out.str();
}

// Every row must parse with an empty error. The expected strings pin both the "--opt value" and
// "--opt=value" forms, leading zeros ("0001" reads as 1), the upper bounds of 100000 cycles and
// 3600000 ms, a value split only at its first '=' ("--amount=1=2"), and a value taken verbatim
// even when it looks like an option ("--junit=--quick").
TEST(ParseCommandLine, ReadsWhatItIsGiven) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "path=- cycles=100 amount=100 timeout=10000 junit=- quick=0 help=0 version=0"},
        {{"C:\\d\\MurroTolvane.dll"},
         "path=C:\\d\\MurroTolvane.dll cycles=100 amount=100 timeout=10000 junit=- quick=0 "
         "help=0 version=0"},
        {{"--cycles", "5", "x.dll", "--quick"},
         "path=x.dll cycles=5 amount=100 timeout=10000 junit=- quick=1 help=0 version=0"},
        {{"--cycles=100000", "--timeout-ms=3600000"},
         "path=- cycles=100000 amount=100 timeout=3600000 junit=- quick=0 help=0 version=0"},
        {{"--timeout-ms", "1", "--cycles", "0001"},
         "path=- cycles=1 amount=100 timeout=1 junit=- quick=0 help=0 version=0"},
        // The amount is only text here; an amount may start with a minus.
        {{"--amount", "-12,50"},
         "path=- cycles=100 amount=-12,50 timeout=10000 junit=- quick=0 help=0 version=0"},
        {{"--amount=1=2"},
         "path=- cycles=100 amount=1=2 timeout=10000 junit=- quick=0 help=0 version=0"},
        {{"--junit", "out dir/r.xml"},
         "path=- cycles=100 amount=100 timeout=10000 junit=out dir/r.xml quick=0 help=0 "
         "version=0"},
        {{"--junit=--quick"},
         "path=- cycles=100 amount=100 timeout=10000 junit=--quick quick=0 help=0 version=0"},
        {{"-h"}, "path=- cycles=100 amount=100 timeout=10000 junit=- quick=0 help=1 version=0"},
        {{"/?"}, "path=- cycles=100 amount=100 timeout=10000 junit=- quick=0 help=1 version=0"},
        {{"--help", "--version"},
         "path=- cycles=100 amount=100 timeout=10000 junit=- quick=0 help=1 version=1"},
        {{"--quick", "--quick"},
         "path=- cycles=100 amount=100 timeout=10000 junit=- quick=1 help=0 version=0"},
        // After "--" everything is the path, even what looks like an option.
        {{"--quick", "--", "-odd.dll"},
         "path=-odd.dll cycles=100 amount=100 timeout=10000 junit=- quick=1 help=0 version=0"},
        {{"--", "--"},
         "path=-- cycles=100 amount=100 timeout=10000 junit=- quick=0 help=0 "
         "version=0"},
        // Only "/?" is an option: other slashes start a path.
        {{"/drivers/x.dll"},
         "path=/drivers/x.dll cycles=100 amount=100 timeout=10000 junit=- quick=0 help=0 "
         "version=0"},
        {{"\xCE\xA9-\xE6\x97\xA5\\MurroTolvane.dll"},
         "path=\xCE\xA9-\xE6\x97\xA5\\MurroTolvane.dll cycles=100 amount=100 timeout=10000 "
         "junit=- quick=0 help=0 version=0"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the bracketed arguments to every failure inside this iteration, so a
        // failing row names itself.
        SCOPED_TRACE(Joined(c.args));
        const ParsedCommandLine parsed = ParseCommandLine(c.args);
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(Described(parsed.options), c.expected);
    }
}

// EXPECT_FALSE only needs the unset separator to convert to false; both the separate form and the
// '=' form set it.
TEST(ParseCommandLine, DecimalSeparatorForTheRun) {
    EXPECT_EQ(ParseCommandLine({"x.dll", "--decimal", ","}).options.decimal, ',');
    EXPECT_EQ(ParseCommandLine({"--decimal=."}).options.decimal, '.');
    EXPECT_FALSE(ParseCommandLine({"x.dll"}).options.decimal);
}

// Numbers must be plain decimal digits within range, so signs, blanks, digit groups, overflow and
// an empty value are all rejected with the text quoted. A valued option with nothing after it
// drops the "not '...'" part, and option names are case-sensitive. "--foo=bar" names only the part
// before '=', and a repeated valued option or a second path is refused.
TEST(ParseCommandLine, SaysWhatIsWrongInOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"--cycles", "abc"}, "--cycles needs a whole number from 1 to 100 000, not 'abc'"},
        {{"--cycles", "0"}, "--cycles needs a whole number from 1 to 100 000, not '0'"},
        {{"--cycles=100001"}, "--cycles needs a whole number from 1 to 100 000, not '100001'"},
        {{"--cycles", "+5"}, "--cycles needs a whole number from 1 to 100 000, not '+5'"},
        {{"--cycles", "-5"}, "--cycles needs a whole number from 1 to 100 000, not '-5'"},
        {{"--cycles", " 5"}, "--cycles needs a whole number from 1 to 100 000, not ' 5'"},
        {{"--cycles", "1 000"}, "--cycles needs a whole number from 1 to 100 000, not '1 000'"},
        {{"--cycles", "99999999999999999999999"},
         "--cycles needs a whole number from 1 to 100 000, not '99999999999999999999999'"},
        {{"--cycles="}, "--cycles needs a whole number from 1 to 100 000, not ''"},
        {{"--cycles"}, "--cycles needs a whole number from 1 to 100 000"},
        {{"--timeout-ms", "3600001"},
         "--timeout-ms needs a whole number from 1 to 3 600 000, not '3600001'"},
        {{"--timeout-ms", "1.5"},
         "--timeout-ms needs a whole number from 1 to 3 600 000, not '1.5'"},
        {{"--foo"}, "unknown option '--foo'"},
        {{"--foo=bar"}, "unknown option '--foo'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-"}, "unknown option '-'"},
        {{"--Quick"}, "unknown option '--Quick'"},
        {{"--junit"}, "--junit needs a file name"},
        {{"--junit="}, "--junit needs a file name"},
        {{"--junit", ""}, "--junit needs a file name"},
        {{"--amount"}, "--amount needs a value"},
        {{"--amount="}, "--amount needs a value"},
        {{"--cycles", "5", "--cycles=5"}, "--cycles given twice"},
        {{"--junit", "a.xml", "--junit", "b.xml"}, "--junit given twice"},
        {{"--amount", "1", "--amount"}, "--amount given twice"},
        {{"--timeout-ms=5", "--timeout-ms=6"}, "--timeout-ms given twice"},
        {{"a.dll", "b.dll"}, "only one driver path may be given ('a.dll' and 'b.dll')"},
        {{"a.dll", "--", "-b.dll"}, "only one driver path may be given ('a.dll' and '-b.dll')"},
        {{""}, "the driver path is empty"},
        {{"--quick=yes"}, "--quick takes no value"},
        {{"--help=1"}, "--help takes no value"},
        {{"--decimal", ",,"}, "--decimal takes one character such as , or ., not ',,'"},
        {{"--decimal=5"}, "--decimal takes one character such as , or ., not '5'"},
        {{"--decimal"}, "--decimal needs a decimal separator"},
        // The first mistake is the one reported.
        {{"--foo", "--cycles", "x"}, "unknown option '--foo'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        EXPECT_EQ(ParseCommandLine(c.args).error, c.expected);
    }
}

// Substring searches prove that every option, the defaults and each exit code appear; the loop
// below then bounds the width and the number of lines.
TEST(UsageText, NamesEveryOptionAndTheExitCodesInAFewShortLines) {
    const std::string usage = UsageText();
    for (const char* word :
         {"--cycles", "--amount", "--timeout-ms", "--junit", "--quick", "--version", "--help",
          "(default 100)", "(default 10 000)", "0 every check passed", "1 at least one check",
          "2 the check could not run", "--decimal", "3 DrvCheck itself failed"}) {
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    }
    std::istringstream lines(usage);
    int count = 0;
    // The counter steps once per getline, so count ends as the number of lines, and each line is
    // checked before it is counted.
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LT(line.size(), 80U) << line; // a console window's width
    }
    EXPECT_LE(count, 20);
    EXPECT_EQ(usage.back(), '\n');
}

} // namespace
