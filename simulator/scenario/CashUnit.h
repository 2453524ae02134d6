#pragma once
// The money side of the simulated cash unit: what lies in each coin tube and
// note cassette, how full it reads, and the customer who feeds it. No Windows
// header and no locking here; the caller serialises access.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Amounts in hundredths of a krona, the unit of the money report.
using Ore = std::int64_t;

struct Unit {
    Ore value;
    int count;
    int low;      // at or below: L
    int high;     // at or above: H
    int capacity; // at or above: F, and nothing more is accepted
};

inline constexpr std::size_t kCoinUnits = 4;
inline constexpr std::size_t kUnitCount = 9;

// true for a unit that is out of order: it reports X, accepts nothing and pays
// nothing out. Indexed like MoneyStore's units, smallest coin first.
using JamSet = std::array<bool, kUnitCount>;

class MoneyStore {
public:
    MoneyStore();

    // Puts one coin or note of this value into its unit. false when there is
    // no such unit or it is jammed or full: the customer gets the piece back.
    bool Accept(Ore value, const JamSet& jammed);

    // Pays amount out, largest denomination first, as far as the units allow;
    // returns what was paid.
    Ore PayOut(Ore amount, const JamSet& jammed);

    // "100:O45,...,;2000:O12,...," — coins, then notes, every entry closed by
    // a comma.
    std::wstring Report(const JamSet& jammed) const;

    // The units' values, smallest first: the keys of a JamSet.
    static std::array<Ore, kUnitCount> Values();
    static int Capacity(std::size_t index);

    int Count(std::size_t index) const { return units_[index].count; }
    // A refill or an emptying; count is clamped to 0 ... capacity.
    void SetCount(std::size_t index, int count);
    const Unit& At(std::size_t index) const { return units_[index]; }

private:
    std::array<Unit, kUnitCount> units_;
};

// The level letter of a unit: X jammed, E empty, L low, F full, H high, else O.
wchar_t LevelLetter(const Unit& unit, bool jammed);

// "1234,50", "-3,00": the running amount shown by the console.
std::wstring FormatKronor(Ore amount);

// One piece the customer feeds, after waiting delayMs.
struct Piece {
    Ore value;
    unsigned delayMs;
};

// The customer of sale number sale: a handful of coins and notes over a few
// seconds. The same sale number gives the same customer, so a session can be
// replayed; a seed picks another sequence of customers, the same for the same
// seed. Without one the customers are the ones the simulator always had.
std::vector<Piece> CustomerPlan(unsigned sale);
std::vector<Piece> CustomerPlan(unsigned sale, unsigned seed);

} // namespace sim
