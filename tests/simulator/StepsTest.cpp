// The step reader and the state file of the simulator: portable, run natively
// and under Wine.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "simulator/scenario/Decimal.h"
#include "simulator/scenario/SettingValues.h"
#include "simulator/scenario/Steps.h"
#include "simulator/scenario/UnitState.h"

namespace {

using sim::Export;
using sim::FaultMode;
using sim::Step;
using sim::StepKind;

// Sets only kind, value and number on a default-constructed Step; an expected step equals a read
// one only if the reader leaves every other field as a fresh Step holds it.
Step Make(StepKind kind, sim::Ore value = 0, std::int64_t number = 0) {
    Step s;
    s.kind = kind;
    s.value = value;
    s.number = number;
    return s;
}
// fault defaults to Off and hasNumber to false; only the await line with an explicit count passes
// true, which tells "await X 3" from "await X", whose number stays 0.
Step WithExport(Step s, Export exp, FaultMode fault = FaultMode::Off, bool hasNumber = false) {
    s.exp = exp;
    s.fault = fault;
    s.hasNumber = hasNumber;
    return s;
}
Step WithOn(Step s, bool on) {
    s.on = on;
    return s;
}
Step WithText(Step s, std::string text) {
    s.text = std::move(text);
    return s;
}

// Each line must read to its step, and StepText of that step must read back to the same step, so
// the reader and the writer are checked against each other.
TEST(StepReader, ReadsEveryStep) {
    struct Case {
        const char* line;
        Step step;
    };
    // Step words, export names and once/always match regardless of case, tabs separate words and
    // text after # is dropped. A piece count is written with an x; insert without one gets 1,
    // while jam and clear keep number 0.
    const Case cases[] = {
        {"insert 2000", Make(StepKind::Insert, 2000, 1)},
        {"  INSERT 100 x12   # a roll of coins", Make(StepKind::Insert, 100, 12)},
        {"insert\t50000\tX1000", Make(StepKind::Insert, 50000, 1000)},
        {"jam 2000", Make(StepKind::Jam, 2000)},
        {"clear 500", Make(StepKind::Clear, 500)},
        {"count 1000 0", Make(StepKind::Count, 1000, 0)},
        {"count 100 200", Make(StepKind::Count, 100, 200)},
        {"count 2000 50", Make(StepKind::Count, 2000, 50)},
        {"fault PelvarFinishPayment once",
         WithExport(Make(StepKind::Fault), Export::PelvarFinishPayment, FaultMode::Once)},
        {"fault pelvarfree ALWAYS",
         WithExport(Make(StepKind::Fault), Export::PelvarFree, FaultMode::Always)},
        {"fault GetCallBack off", WithExport(Make(StepKind::Fault), Export::GetCallBack)},
        {"delay PelvarGetMoneyStatus 250",
         WithExport(Make(StepKind::Delay, 0, 250), Export::PelvarGetMoneyStatus)},
        {"customer auto", WithOn(Make(StepKind::Customer), true)},
        {"customer manual", WithOn(Make(StepKind::Customer), false)},
        {"offline on", WithOn(Make(StepKind::Offline), true)},
        {"offline off", WithOn(Make(StepKind::Offline), false)},
        {"wait 0", Make(StepKind::Wait, 0, 0)},
        {"wait 600000", Make(StepKind::Wait, 0, 600000)},
        {"await PelvarLogin", WithExport(Make(StepKind::Await), Export::PelvarLogin)},
        {"await PelvarReBegin 3",
         WithExport(Make(StepKind::Await, 0, 3), Export::PelvarReBegin, FaultMode::Off, true)},
        {"expect status Betalt 100,00 kr, v\xC3\xA4xel 55,00 kr  ",
         WithText(Make(StepKind::ExpectStatus), "Betalt 100,00 kr, v\xC3\xA4xel 55,00 kr")},
        {"expect count 2000 13", Make(StepKind::ExpectCount, 2000, 13)},
        {"expect inserted 15500", Make(StepKind::ExpectInserted, 15500)},
        {"expect paid 10000", Make(StepKind::ExpectPaid, 10000)},
        {"expect change 0", Make(StepKind::ExpectChange, 0)},
        {"await inserted 4500", Make(StepKind::AwaitInserted, 4500)},
        {"AWAIT Inserted 0", Make(StepKind::AwaitInserted, 0)},
        {"expect status V\xC3\xA4xel \xF0\x9F\x92\xB0",
         WithText(Make(StepKind::ExpectStatus), "V\xC3\xA4xel \xF0\x9F\x92\xB0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const sim::StepLine read = sim::ReadStep(c.line);
        // The streamed message is built only when the assertion fails, that is when read holds a
        // StepError, so std::get does not throw; an ASSERT in the loop ends the whole test at the
        // first unreadable line.
        ASSERT_TRUE(std::holds_alternative<Step>(read)) << std::get<sim::StepError>(read).message;
        EXPECT_EQ(std::get<Step>(read), c.step);
        // The panel and the pipe replies show the canonical text; it must
        // mean the same step.
        const sim::StepLine again = sim::ReadStep(sim::StepText(c.step));
        // For example Make(Insert, 2000, 1) writes as "insert 2000 x1", as the repeat test
        // expects.
        ASSERT_TRUE(std::holds_alternative<Step>(again)) << sim::StepText(c.step);
        EXPECT_EQ(std::get<Step>(again), c.step);
    }
}

TEST(StepReader, SaysWhatIsWrongWithALine) {
    struct Case {
        const char* line;
        const char* message;
    };
    // Unit values run 100 to 50000 in hundredths and must name a known unit (300 does not). Counts
    // are checked against each unit's capacity: 50 for 2000 and 50000, 200 for 100 and 500. A
    // count too long for any integer is reported as a bad count. The UTF-8 column counts bytes
    // from 1: "expect status V" is 15 bytes, so the next byte is column 16.
    const Case cases[] = {
        {"jamm 2000", "unknown step \"jamm\""},
        {"insert", "missing unit value"},
        {"insert 300", "no unit of value \"300\" (values in hundredths: 100 ... 50000)"},
        {"insert 20kr", "no unit of value \"20kr\" (values in hundredths: 100 ... 50000)"},
        {"insert -100", "no unit of value \"-100\" (values in hundredths: 100 ... 50000)"},
        {"insert 2000 3", "bad piece count \"3\" (x1 to x1000)"},
        {"insert 2000 x0", "bad piece count \"x0\" (x1 to x1000)"},
        {"insert 2000 x1001", "bad piece count \"x1001\" (x1 to x1000)"},
        {"insert 2000 x2 x3", "unexpected \"x3\""},
        {"jam 2000 now", "unexpected \"now\""},
        {"count 2000", "missing piece count"},
        {"count 2000 51", "the 20 kr unit holds at most 50 pieces"},
        {"count 100 201", "the 1 kr unit holds at most 200 pieces"},
        {"count 100 99999999999999999999", "bad piece count \"99999999999999999999\" (0 to 200)"},
        {"count 50000 -1", "bad piece count \"-1\" (0 to 50)"},
        {"expect count 500 201", "the 5 kr unit holds at most 200 pieces"},
        {"await inserted", "missing amount"},
        {"await inserted 10,00", "bad amount \"10,00\" (hundredths, digits only)"},
        {"await inserted 100 200", "unexpected \"200\""},
        {"repeat 3", "repeat belongs in a scenario file, around steps"},
        {"end", "end belongs in a scenario file, around steps"},
        {"expect status V\xE4xel", "not UTF-8 (byte 0xE4 at column 16): save the file as UTF-8"},
        {"jam \xC0\x80", "not UTF-8 (byte 0xC0 at column 5): save the file as UTF-8"},
        {"jam \xED\xA0\x80", "not UTF-8 (byte 0xED at column 5): save the file as UTF-8"},
        {"fault PelvarPay once", "unknown export \"PelvarPay\""},
        {"fault PelvarFree", "missing once, always or off"},
        {"fault PelvarFree twice", "expected once, always or off, not \"twice\""},
        {"delay PelvarFree", "missing delay in ms"},
        {"delay PelvarFree 600001", "bad delay in ms \"600001\" (0 to 600000)"},
        {"customer robot", "expected auto or manual, not \"robot\""},
        {"offline", "missing on or off"},
        {"wait 1.5", "bad wait in ms \"1.5\" (0 to 600000)"},
        {"await", "missing export name"},
        {"await PelvarLogin -1", "bad number of returns \"-1\" (0 to 1000000000)"},
        {"expect", "missing what to expect (status, count, inserted, paid or change)"},
        {"expect money 5", "cannot expect \"money\" (status, count, inserted, paid or change)"},
        {"expect status", "missing status text"},
        {"expect status   # only a comment", "missing status text"},
        {"expect paid 100,00", "bad amount \"100,00\" (hundredths, digits only)"},
        {"expect count 2000", "missing piece count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const sim::StepLine read = sim::ReadStep(c.line);
        ASSERT_TRUE(std::holds_alternative<sim::StepError>(read));
        EXPECT_EQ(std::get<sim::StepError>(read).message, c.message);
    }
    // A std::string of length 7 keeps the NUL inside the line, where a plain literal would stop;
    // the reader must refuse it.
    EXPECT_TRUE(std::holds_alternative<sim::StepError>(sim::ReadStep(std::string("wait\0 1", 7))));
}

TEST(StepReader, BlankAndCommentLinesAreNoSteps) {
    // A line of blanks, carriage return included, or one whose first non-blank is #, is Blank, so
    // a commented-out step is skipped.
    for (const char* line : {"", "   \t\r", "# a comment", "   # insert 2000"}) {
        EXPECT_TRUE(std::holds_alternative<sim::Blank>(sim::ReadStep(line))) << line;
    }
}

TEST(ScenarioReader, NumbersStepsByLineAndStopsAtTheFirstError) {
    const auto good = sim::ReadScenario("\xEF\xBB\xBF# a sale\r\n"
                                        "customer manual\r\n"
                                        "\r\n"
                                        "insert 2000 x2\n"
                                        "expect inserted 4000");
    ASSERT_TRUE(std::holds_alternative<std::vector<sim::NumberedStep>>(good));
    const auto& steps = std::get<std::vector<sim::NumberedStep>>(good);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].line, 2);
    EXPECT_EQ(steps[1].line, 4);
    EXPECT_EQ(steps[2].line, 5);
    EXPECT_EQ(steps[2].step, Make(StepKind::ExpectInserted, 4000));

    const auto bad = sim::ReadScenario("insert 2000\n\nexpect paid 1\ninsert 7\njamm 100\n");
    ASSERT_TRUE(std::holds_alternative<sim::ScenarioError>(bad));
    EXPECT_EQ(std::get<sim::ScenarioError>(bad).line, 4);
    EXPECT_EQ(std::get<sim::ScenarioError>(bad).message,
              "no unit of value \"7\" (values in hundredths: 100 ... 50000)");
}

// Two counts and one jam go through the text and back; comparing via Report shows any lost count
// or jam.
TEST(UnitStateFile, KeepsCountsAndJamsAndRefusesAnythingPartial) {
    sim::MoneyStore money;
    sim::JamSet jammed{};
    money.SetCount(0, 7);
    money.SetCount(8, 50);
    jammed[4] = true;
    const std::string text = sim::FormatUnitState(money, jammed);
    const auto back = sim::ReadUnitState(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->money.Report(back->jammed), money.Report(jammed));

    // cut drops the last 8 characters, leaving the final line incomplete; twice adds a second
    // "100" line.
    const std::string cut = text.substr(0, text.size() - 8);
    const std::string twice = text + "100 3\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // The last three keep the file from its "200 " line on (+1 skips the newline) and put one bad
    // line before it: a count over the 200 the 100 unit holds, a trailing word, a sign.
    const Case bad[] = {
        {"empty", ""},
        {"cut short", cut},
        {"a unit twice", twice},
        {"no such unit", text + "300 1\n"},
        {"over capacity", "100 201\n" + text.substr(text.find("\n200 ") + 1)},
        {"a word", "100 45 stuck\n" + text.substr(text.find("\n200 ") + 1)},
        {"a sign", "100 -1\n" + text.substr(text.find("\n200 ") + 1)},
    };
    for (const Case& c : bad) {
        // A file with any flaw must yield nothing, not the units read before the flaw.
        EXPECT_FALSE(sim::ReadUnitState(c.text)) << c.name;
    }
}

// Only piece values are compared. One seed must repeat its plan exactly; four seeds are tried
// against the unseeded plan because a single seed could happen to match it.
TEST(Customer, SeedPicksAnotherRepeatableSequence) {
    const auto plain = sim::CustomerPlan(3);
    const auto seeded = sim::CustomerPlan(3, 42);
    const auto again = sim::CustomerPlan(3, 42);
    auto values = [](const std::vector<sim::Piece>& plan) {
        std::vector<sim::Ore> v;
        for (const sim::Piece& p : plan) {
            v.push_back(p.value);
        }
        return v;
    };
    EXPECT_EQ(values(seeded), values(again));
    bool differs = false;
    for (unsigned seed = 1; seed < 5; ++seed) {
        differs = differs || values(sim::CustomerPlan(3, seed)) != values(plain);
    }
    EXPECT_TRUE(differs);
}

// Pipe names and seeds: a name that only looks like a process id must not
// be taken for one (and so steer another process's simulator).
TEST(Decimal32, OnlyPlainDigitsThatFit) {
    // Leading zeros are read, yet "00000000001" is refused at eleven characters though its value
    // fits. 4294967295 is the largest uint32 and one more fails; signs, blanks, hex, letters,
    // empty text and a character outside '0' to '9' are refused.
    struct Case {
        const wchar_t* text;
        std::optional<std::uint32_t> expected;
    } const cases[] = {
        {L"0", 0u},
        {L"4242", 4242u},
        {L"0004242", 4242u},
        {L"4294967295", 4294967295u},
        {L"4294967296", std::nullopt},
        {L"99999999999", std::nullopt},
        {L"00000000001", std::nullopt},
        {L"", std::nullopt},
        {L"-1", std::nullopt},
        {L"+1", std::nullopt},
        {L"12 ", std::nullopt},
        {L"0x10", std::nullopt},
        {L"12a", std::nullopt},
        {L"\x0663", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::ReadDecimal32(c.text), c.expected)
            << testing::PrintToString(std::wstring(c.text));
    }
}

// Repeats unrolled, line numbers and rounds kept; the troubles of a file
// named by their line, before anything runs.
TEST(ScenarioReader, RepeatsAndTheTroublesOfAFile) {
    // Rounds list innermost first: "round 2 of 2, round 1 of 2" is the inner loop's second round
    // in the outer loop's first; a step outside any repeat has an empty round.
    struct Case {
        const char* name;
        std::string text;
        // Each step as "line text [round]", or the error as "line: message".
        std::vector<std::string> expected;
    };
    const std::string tooLarge(sim::kMaxScenarioBytes + 1, '#');
    const Case cases[] = {
        {"a repeat",
         "customer manual\nrepeat 2\n  insert 2000\nend\nexpect inserted 4000\n",
         {"1 customer manual []", "3 insert 2000 x1 [round 1 of 2]",
          "3 insert 2000 x1 [round 2 of 2]", "5 expect inserted 4000 []"}},
        {"nested",
         "REPEAT 2 # outer\nrepeat 2\nwait 0\nend\nexpect paid 0\nEnd\n",
         {"3 wait 0 [round 1 of 2, round 1 of 2]", "3 wait 0 [round 2 of 2, round 1 of 2]",
          "5 expect paid 0 [round 1 of 2]", "3 wait 0 [round 1 of 2, round 2 of 2]",
          "3 wait 0 [round 2 of 2, round 2 of 2]", "5 expect paid 0 [round 2 of 2]"}},
        {"an empty repeat", "repeat 5\nend\nwait 0\n", {"3 wait 0 []"}},
        {"just under the step limit", "repeat 100\nrepeat 1000\nwait 0\nend\nend\n", {}},
        {"over the step limit",
         "repeat 100\nrepeat 1000\nwait 0\nwait 0\nend\nend\n",
         {"4: the scenario runs more than 100000 steps"}},
        {"over it in one line",
         "repeat 10000\nrepeat 10000\nend\nwait 0\nrepeat 10\nwait 0\nend\nend\n",
         {"6: the scenario runs more than 100000 steps"}},
        {"no end", "repeat 2\nwait 0\nrepeat 3\nwait 0\nend\n", {"1: repeat without an end"}},
        {"no repeat", "wait 0\nend\n", {"2: end without a repeat"}},
        {"no rounds", "repeat\n", {"1: missing number of rounds"}},
        {"zero rounds", "repeat 0\nend\n", {"1: bad number of rounds \"0\" (1 to 10000)"}},
        {"too many rounds",
         "repeat 10001\nend\n",
         {"1: bad number of rounds \"10001\" (1 to 10000)"}},
        {"end with a word", "repeat 2\nend now\n", {"2: unexpected \"now\""}},
        {"too large", tooLarge, {"0: the file is larger than 4 MiB"}},
        {"UTF-16", "\xFF\xFEw\0a\0i\0t\0", {"1: the file is UTF-16: save it as UTF-8"}},
        {"Latin-1",
         "customer manual\nexpect status V\xE4xel 5,00 kr\n",
         {"2: not UTF-8 (byte 0xE4 at column 16): save the file as UTF-8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = sim::ReadScenario(c.text);
        std::vector<std::string> got;
        // Errors become "line: message" and steps "line text [round]", so one expected list covers
        // both outcomes.
        if (const auto* error = std::get_if<sim::ScenarioError>(&read)) {
            got.push_back(std::to_string(error->line) + ": " + error->message);
        } else if (std::string(c.name) == "just under the step limit") {
            // This case expects no strings; it checks the count against kMaxScenarioSteps instead
            // of spelling out every step.
            EXPECT_EQ(std::get<0>(read).size(), sim::kMaxScenarioSteps);
            continue;
        } else {
            for (const sim::NumberedStep& s : std::get<0>(read)) {
                got.push_back(std::to_string(s.line) + " " + sim::StepText(s.step) + " [" +
                              s.round + "]");
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(UnitStateFile, ByteOrderMarkTabsAndRunsOfBlanksRead) {
    sim::MoneyStore money;
    sim::JamSet jammed{};
    money.SetCount(1, 9);
    jammed[3] = true;
    std::string text = sim::FormatUnitState(money, jammed);
    std::string edited = "\xEF\xBB\xBF";
    for (char c : text) {
        edited += c == ' '    ? std::string("\t  ")
                  : c == '\n' ? std::string("\r\n")
                              : std::string(1, c);
    }
    const auto back = sim::ReadUnitState(edited);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->money.Report(back->jammed), money.Report(jammed));
    EXPECT_FALSE(sim::ReadUnitState("\xEF\xBB\xBF")) << "no units at all";
}

// Each misspelled value is named in a notice and leaves the default; good
// values set what they say.
TEST(SettingTexts, EveryValueThatMeansNothingIsANotice) {
    struct Case {
        sim::SettingTexts texts;
        std::vector<std::wstring> notices;
    };
    // Sets one field, chosen by pointer to member, and leaves the rest default.
    auto with = [](auto member, std::wstring value) {
        sim::SettingTexts t;
        t.*member = std::move(value);
        return t;
    };
    using T = sim::SettingTexts;
    // Lists split on commas with each item trimmed and empty items skipped; only the bad item is
    // quoted, so "2000,20kr" names just "20kr". Speed is a trimmed decimal; a seed must be a whole
    // number, so "-1" fails. All fields empty gives no notice.
    const Case cases[] = {
        {with(&T::fault, L"PelvarLogn"),
         {L"MURROTOLVANE_FAULT: \"PelvarLogn\" is no export; nothing faults for it"}},
        {with(&T::fault, L"PelvarLogin, Pelvar\u00e4"),
         {L"MURROTOLVANE_FAULT: \"Pelvar\u00e4\" is no export; nothing faults for it"}},
        {with(&T::jam, L"20"),
         {L"MURROTOLVANE_JAM: \"20\" is no unit value (in hundredths: 100 ... 50000); nothing "
          L"jammed for it"}},
        {with(&T::jam, L"2000,20kr"),
         {L"MURROTOLVANE_JAM: \"20kr\" is no unit value (in hundredths: 100 ... 50000); nothing "
          L"jammed for it"}},
        {with(&T::speed, L"fast"),
         {L"MURROTOLVANE_SPEED: \"fast\" is no number (0, 10, 2.5 ...); speed 1 used"}},
        {with(&T::speed, L"."),
         {L"MURROTOLVANE_SPEED: \".\" is no number (0, 10, 2.5 ...); speed 1 used"}},
        {with(&T::seed, L"abc"),
         {L"MURROTOLVANE_SEED: \"abc\" is no whole number (0 ... 4294967295); the customer is "
          L"not fixed"}},
        {with(&T::seed, L"-1"),
         {L"MURROTOLVANE_SEED: \"-1\" is no whole number (0 ... 4294967295); the customer is "
          L"not fixed"}},
        {with(&T::fault, L" pelvarfinishpayment ,,PelvarGetMoneyStatus"), {}},
        {with(&T::jam, L"2000, 100"), {}},
        {with(&T::speed, L" 2.5 "), {}},
        {with(&T::seed, L"7"), {}},
        {T{}, {}},
    };
    for (const Case& c : cases) {
        const sim::Settings s = sim::ReadSettingTexts(c.texts);
        EXPECT_EQ(s.notices, c.notices);
    }
    // These pick cases by index 8 to 11, so a case inserted before them shifts what they test.
    const sim::Settings good = sim::ReadSettingTexts(cases[9].texts);
    EXPECT_TRUE(good.jammed[0] && good.jammed[4]);
    EXPECT_EQ(sim::ReadSettingTexts(cases[10].texts).speed, 2.5);
    EXPECT_EQ(sim::ReadSettingTexts(cases[11].texts).seed, 7u);
    const sim::Settings faults = sim::ReadSettingTexts(cases[8].texts);
    // faults is indexed by Export value; an export not listed, PelvarLogin here, stays false.
    EXPECT_TRUE(faults.faults[static_cast<std::size_t>(Export::PelvarFinishPayment)]);
    EXPECT_TRUE(faults.faults[static_cast<std::size_t>(Export::PelvarGetMoneyStatus)]);
    EXPECT_FALSE(faults.faults[static_cast<std::size_t>(Export::PelvarLogin)]);
}

} // namespace
