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
    Await,          // exp, number = returns in all, or hasNumber false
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
// The most returns an await may wait for.
inline constexpr std::int64_t kMaxCalls = 1'000'000'000;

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
};
struct ScenarioError {
    int line;
    std::string message;
};
// A whole file: every step with its line number, or the first line that is no
// step. A scenario with an error must run nothing, so there is no partial
// result.
std::variant<std::vector<NumberedStep>, ScenarioError> ReadScenario(std::string_view text);

// The index of the unit of this value in a MoneyStore; false for none.
bool FindUnit(Ore value, std::size_t& index);

} // namespace sim
