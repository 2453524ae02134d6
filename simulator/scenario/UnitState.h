#pragma once
// The state file: what each unit holds and whether it is out of order, kept
// across runs as a real unit keeps its money. One line per unit,
// "VALUE COUNT" or "VALUE COUNT jammed".
#include <optional>
#include <string>
#include <string_view>

#include "simulator/scenario/CashUnit.h"

namespace sim {

struct UnitState {
    MoneyStore money;
    JamSet jammed{};
};

std::string FormatUnitState(const MoneyStore& money, const JamSet& jammed);

// nullopt unless every unit is there exactly once with a count it can hold:
// a half-written or edited file must not pass for the unit's money.
std::optional<UnitState> ReadUnitState(std::string_view text);

} // namespace sim
