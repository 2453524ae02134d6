// The step reader and the state file of the simulator: portable, run natively
// and under Wine.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "simulator/scenario/Decimal.h"
#include "simulator/scenario/Steps.h"
#include "simulator/scenario/UnitState.h"

namespace {

using sim::Export;
using sim::FaultMode;
using sim::Step;
using sim::StepKind;

Step Make(StepKind kind, sim::Ore value = 0, std::int64_t number = 0) {
    Step s;
    s.kind = kind;
    s.value = value;
    s.number = number;
    return s;
}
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

TEST(StepReader, ReadsEveryStep) {
    struct Case {
        const char* line;
        Step step;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const sim::StepLine read = sim::ReadStep(c.line);
        ASSERT_TRUE(std::holds_alternative<Step>(read)) << std::get<sim::StepError>(read).message;
        EXPECT_EQ(std::get<Step>(read), c.step);
        // The panel and the pipe replies show the canonical text; it must
        // mean the same step.
        const sim::StepLine again = sim::ReadStep(sim::StepText(c.step));
        ASSERT_TRUE(std::holds_alternative<Step>(again)) << sim::StepText(c.step);
        EXPECT_EQ(std::get<Step>(again), c.step);
    }
}

TEST(StepReader, SaysWhatIsWrongWithALine) {
    struct Case {
        const char* line;
        const char* message;
    };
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
        {"count 2000 51", "the unit of 2000 holds at most 50 pieces"},
        {"count 100 201", "the unit of 100 holds at most 200 pieces"},
        {"count 100 99999999999999999999",
         "bad piece count \"99999999999999999999\" (0 to 1000000)"},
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
    EXPECT_TRUE(std::holds_alternative<sim::StepError>(sim::ReadStep(std::string("wait\0 1", 7))));
}

TEST(StepReader, BlankAndCommentLinesAreNoSteps) {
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

    const std::string cut = text.substr(0, text.size() - 8);
    const std::string twice = text + "100 3\n";
    struct Case {
        const char* name;
        std::string text;
    };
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
        EXPECT_FALSE(sim::ReadUnitState(c.text)) << c.name;
    }
}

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

} // namespace
