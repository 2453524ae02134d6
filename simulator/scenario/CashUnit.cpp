#include "CashUnit.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

// A freshly serviced machine that has seen some trade: most units in the
// middle, a few near their limits, so every level shows up without waiting.
constexpr std::array<Unit, kUnitCount> kInitialFill{{
    {100, 45, 10, 160, 200},
    {200, 8, 10, 160, 200},
    {500, 30, 10, 160, 200},
    {1000, 165, 10, 160, 200},
    {2000, 12, 5, 40, 50},
    {5000, 41, 5, 40, 50},
    {10000, 20, 5, 40, 50},
    {20000, 3, 5, 40, 50},
    {50000, 0, 5, 40, 50},
}};

// Weights of the customer's pieces, indexed like the units: coins and small
// notes are common, a 500 kr note is rare.
constexpr std::array<unsigned, kUnitCount> kPieceWeights{6, 4, 5, 6, 5, 3, 3, 1, 0};

class Random {
public:
    explicit Random(unsigned seed) : state_(seed * 2654435761u + 0x9e3779b9u) {}
    unsigned Below(unsigned bound) {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % bound;
    }

private:
    unsigned state_;
};

} // namespace

MoneyStore::MoneyStore() : units_(kInitialFill) {}

std::array<Ore, kUnitCount> MoneyStore::Values() {
    std::array<Ore, kUnitCount> values{};
    std::transform(kInitialFill.begin(), kInitialFill.end(), values.begin(),
                   [](const Unit& u) { return u.value; });
    return values;
}

int MoneyStore::Capacity(std::size_t index) {
    return kInitialFill[index].capacity;
}

void MoneyStore::SetCount(std::size_t index, int count) {
    units_[index].count = std::clamp(count, 0, units_[index].capacity);
}

bool MoneyStore::Accept(Ore value, const JamSet& jammed) {
    for (std::size_t i = 0; i < kUnitCount; ++i) {
        Unit& unit = units_[i];
        if (unit.value == value) {
            if (jammed[i] || unit.count >= unit.capacity) {
                return false;
            }
            ++unit.count;
            return true;
        }
    }
    return false;
}

Ore MoneyStore::PayOut(Ore amount, const JamSet& jammed) {
    Ore left = amount;
    for (std::size_t i = kUnitCount; i-- > 0;) {
        Unit& unit = units_[i];
        if (jammed[i] || left < unit.value) {
            continue;
        }
        const Ore pieces = std::min<Ore>(unit.count, left / unit.value);
        unit.count -= static_cast<int>(pieces);
        left -= pieces * unit.value;
    }
    return amount - left;
}

std::wstring MoneyStore::Report(const JamSet& jammed) const {
    std::wstring report;
    for (std::size_t i = 0; i < kUnitCount; ++i) {
        if (i == kCoinUnits) {
            report += L';';
        }
        const Unit& unit = units_[i];
        report += std::to_wstring(unit.value);
        report += L':';
        report += LevelLetter(unit, jammed[i]);
        report += std::to_wstring(unit.count);
        report += L',';
    }
    return report;
}

wchar_t LevelLetter(const Unit& unit, bool jammed) {
    if (jammed) {
        return L'X';
    }
    if (unit.count <= 0) {
        return L'E';
    }
    if (unit.count <= unit.low) {
        return L'L';
    }
    if (unit.count >= unit.capacity) {
        return L'F';
    }
    if (unit.count >= unit.high) {
        return L'H';
    }
    return L'O';
}

std::wstring FormatKronor(Ore amount) {
    const Ore magnitude = amount < 0 ? -amount : amount;
    const Ore ore = magnitude % 100;
    std::wstring text = amount < 0 ? L"-" : L"";
    text += std::to_wstring(magnitude / 100);
    text += ore < 10 ? L",0" : L",";
    text += std::to_wstring(ore);
    return text;
}

namespace {

std::vector<Piece> PlanFrom(Random random) {
    unsigned totalWeight = 0;
    for (unsigned w : kPieceWeights) {
        totalWeight += w;
    }
    const auto values = MoneyStore::Values();
    std::vector<Piece> plan(5 + random.Below(5));
    for (Piece& piece : plan) {
        unsigned pick = random.Below(totalWeight);
        std::size_t i = 0;
        while (pick >= kPieceWeights[i]) {
            pick -= kPieceWeights[i++];
        }
        // The first piece comes a moment after the sale starts, so the state
        // the caller just set is visible before money moves.
        piece.delayMs = (&piece == &plan.front() ? 500 : 250) + random.Below(250);
        piece.value = values[i];
    }
    return plan;
}

} // namespace

std::vector<Piece> CustomerPlan(unsigned sale) {
    return PlanFrom(Random(sale));
}

std::vector<Piece> CustomerPlan(unsigned sale, unsigned seed) {
    // Mixed so that neighbouring seeds of one sale, and neighbouring sales of
    // one seed, do not start the generator in neighbouring states.
    unsigned mixed = seed * 0x85ebca6bu ^ (sale + 0x27d4eb2fu) * 0xc2b2ae35u;
    mixed ^= mixed >> 16;
    return PlanFrom(Random(mixed));
}

} // namespace sim
