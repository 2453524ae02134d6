#pragma once
// Portable: no Windows header may be included here.
// DrvCheck's checks, once: their names in report order, which child runs
// them, and what each needs. The parent plans its children from this table,
// the child finds the function that runs a check by its place in it, and the
// tests read the report's rows against it.
#include <cstddef>
#include <optional>
#include <string_view>

enum class CheckId {
    Load,
    Exports,
    CallbackRegistration,
    Commands,
    Strings,
    MoneyReport,
    Callbacks,
    Release,
    FloatingPoint,
    Cycles,
    Flood,
};

// Which child process runs a check: the shared one runs its checks in order
// until one of them ends it; cycles and flood get a child each, and only in
// a full run.
enum class CheckGroup { Shared, Cycles, Flood };

struct CheckInfo {
    CheckId id;
    const char* name;
    CheckGroup group;
    bool needsLibrary; // loaded before it runs (load and cycles load it themselves)
};

inline constexpr CheckInfo kChecks[] = {
    {CheckId::Load, "load", CheckGroup::Shared, false},
    {CheckId::Exports, "exports", CheckGroup::Shared, true},
    {CheckId::CallbackRegistration, "callback-registration", CheckGroup::Shared, true},
    {CheckId::Commands, "commands", CheckGroup::Shared, true},
    {CheckId::Strings, "strings", CheckGroup::Shared, true},
    {CheckId::MoneyReport, "money-report", CheckGroup::Shared, true},
    {CheckId::Callbacks, "callbacks", CheckGroup::Shared, true},
    {CheckId::Release, "release", CheckGroup::Shared, true},
    {CheckId::FloatingPoint, "floating-point", CheckGroup::Shared, true},
    {CheckId::Cycles, "cycles", CheckGroup::Cycles, false},
    {CheckId::Flood, "flood", CheckGroup::Flood, true},
};
inline constexpr std::size_t kCheckCount = std::size(kChecks);

// Every row in the place its id says: the id indexes the table.
constexpr bool ChecksInIdOrder() {
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        if (static_cast<std::size_t>(kChecks[i].id) != i) {
            return false;
        }
    }
    return true;
}
static_assert(ChecksInIdOrder());

constexpr const CheckInfo& Check(CheckId id) {
    return kChecks[static_cast<std::size_t>(id)];
}

constexpr const char* CheckName(CheckId id) {
    return Check(id).name;
}

// The check of that name, if there is one.
constexpr std::optional<CheckId> FindCheck(std::string_view name) {
    for (const CheckInfo& check : kChecks) {
        if (name == check.name) {
            return check.id;
        }
    }
    return std::nullopt;
}
