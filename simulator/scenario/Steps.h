#pragma once
// The steps that steer the simulated cash unit, one per line, as a scenario
// file, the control pipe and the panel all give them. Reading them is
// portable; carrying them out is the simulator's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "simulator/scenario/CashUnit.h"

namespace sim {

// The driver's exports, in the order of the .def file.
enum class Export {
    GetCallBack,
    PelvarLogin,
    PelvarLogout,
    PelvarReBegin,
    PelvarFinishPayment,
    PelvarFinishChange,
    PelvarGetOverallStatus,
    PelvarGetMoneyStatus,
    PelvarFree,
};
inline constexpr std::size_t kExportCount = 9;

std::string_view ExportName(Export exp);
// Any case; false for a name that is no export.
bool FindExport(std::string_view name, Export& exp);

enum class FaultMode { Off, Once, Always };

enum class StepKind {
    Insert,         // value, number = pieces
    Jam,            // value
    Clear,          // value
    Count,          // value, number = pieces
    Fault,          // exp, fault
    Delay,          // exp, number = ms
    Customer,       // on = automatic
    Offline,        // on
    Wait,           // number = ms
    Await,          // exp, number = calls ended in all, or hasNumber false
    AwaitInserted,  // value = amount handed in this sale
    ExpectStatus,   // text
    ExpectCount,    // value, number = pieces
    ExpectInserted, // value = amount
    ExpectPaid,     // value = amount
    ExpectChange,   // value = amount
};

struct Step {
    StepKind kind = StepKind::Wait;
    Ore value = 0;
    std::int64_t number = 0;
    bool hasNumber = false;
    Export exp = Export::GetCallBack;
    FaultMode fault = FaultMode::Off;
    bool on = false;
    std::string text; // UTF-8, as the file has it

    bool operator==(const Step&) const = default;
};

// true for the steps the result's last line counts.
bool IsCheck(const Step& step);

// The longest a wait or delay may be, and the most pieces of one insert: a
// typo of a few zeros must not hang a test run for days.
inline constexpr std::int64_t kMaxMs = 600'000;
inline constexpr std::int64_t kMaxPieces = 1000;
// The most calls an await may wait for.
inline constexpr std::int64_t kMaxCalls = 1'000'000'000;

// A scenario file, from the environment or for CashSim run, is at most this
// large, and its repeats unrolled run at most kMaxScenarioSteps steps: a
// runaway repeat must be refused when it is read, not hang the host.
inline constexpr std::size_t kMaxScenarioMiB = 4;
inline constexpr std::size_t kMaxScenarioBytes = kMaxScenarioMiB * 1024 * 1024;
inline constexpr std::size_t kMaxScenarioSteps = 100'000;
inline constexpr std::int64_t kMaxRepeat = 10'000;

struct Blank {};
struct StepError {
    std::string message;
};
// One line: a step, a blank or comment-only line, or why the line is no step.
using StepLine = std::variant<Blank, Step, StepError>;
StepLine ReadStep(std::string_view line);

// The canonical text of a step: ReadStep gives it back unchanged.
std::string StepText(const Step& step);

struct NumberedStep {
    int line;
    Step step;
    // Inside a repeat: which round, innermost first ("round 2 of 50"); empty
    // outside one. Said on a failed step's result line.
    std::string round;
};
struct ScenarioError {
    int line;
    std::string message;
};
// A whole file, UTF-8 with or without a byte-order mark: every step with its
// line number, "repeat N" ... "end" unrolled, or the first line that is no
// step (or the file's trouble, at line 0 or 1). A scenario with an error must
// run nothing, so there is no partial result.
std::variant<std::vector<NumberedStep>, ScenarioError> ReadScenario(std::string_view text);

// The index of the unit of this value in a MoneyStore; false for none.
bool FindUnit(Ore value, std::size_t& index);

// "20 kr", "1 kr": a unit as the panel names it.
std::string UnitName(Ore value);
// "156,00 kr": an amount as replies and result lines show it.
std::string Kronor(Ore amount);

// false when text is not well-formed UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included); at then says the byte's offset.
bool IsUtf8(std::string_view text, std::size_t* at = nullptr);

} // namespace sim
