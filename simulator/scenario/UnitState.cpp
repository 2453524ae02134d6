/*
 * Writes the state file of the unit's money and reads it back. FormatUnitState writes a header
 * comment, then one line per unit in index order. ReadUnitState parses such text into a UnitState
 * and refuses the whole file at the first line it cannot take. The two share nothing but the line
 * format, so a change to one must keep the other able to read it.
 */
#include "UnitState.h"

#include <charconv>

#include "simulator/scenario/Steps.h"

namespace sim {

namespace {

constexpr std::string_view kHeader = "# MurroTolvane.dll unit counts: value count [jammed]";

// Only digits, at most nine of them, so the value stays far inside int before the capacity check.
// from_chars takes no plus sign and no blank, and the last test refuses a minus.
bool ReadInt(std::string_view word, long long& out) {
    if (word.empty() || word.size() > 9) {
        return false;
    }
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
    return error == std::errc() && end == word.data() + word.size() && out >= 0;
}

} // namespace

std::string FormatUnitState(const MoneyStore& money, const JamSet& jammed) {
    std::string text(kHeader);
    text += '\n';
    for (std::size_t i = 0; i < kUnitCount; ++i) {
        text += std::to_string(money.At(i).value) + ' ' + std::to_string(money.Count(i));
        text += jammed[i] ? " jammed\n" : "\n";
    }
    return text;
}

std::optional<UnitState> ReadUnitState(std::string_view text) {
    UnitState state;
    std::array<bool, kUnitCount> seen{};
    // An editor on Windows may add a byte-order mark, and a tab between the
    // words is as good as a space: an edited file must read as it looks.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // When no newline is left, the last line is the rest of the text, so a file without a
        // final newline still reads.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::string_view words[4];
        std::size_t n = 0;
        auto skipBlanks = [&] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
        };
        skipBlanks();
        if (line.empty() || line.front() == '#') {
            continue;
        }
        while (!line.empty() && n < 4) {
            const std::size_t blank = line.find_first_of(" \t");
            words[n++] = line.substr(0, blank);
            line.remove_prefix(blank == std::string_view::npos ? line.size() : blank);
            skipBlanks();
        }
        long long value = 0;
        long long count = 0;
        std::size_t index = 0;
        // Four words leave n at 4, and a fifth leaves line non-empty, so "VALUE COUNT jammed x"
        // and longer lines both fail. A value that is no unit, a unit given twice and a count past
        // that unit's capacity fail too.
        if (!line.empty() || n < 2 || n > 3 || !ReadInt(words[0], value) ||
            !ReadInt(words[1], count) || !FindUnit(value, index) || seen[index] ||
            count > MoneyStore::Capacity(index) || (n == 3 && words[2] != "jammed")) {
            return std::nullopt;
        }
        seen[index] = true;
        state.money.SetCount(index, static_cast<int>(count));
        state.jammed[index] = n == 3;
    }
    // A file cut short before a unit's line is refused here, since no line named that unit.
    for (bool s : seen) {
        if (!s) {
            return std::nullopt;
        }
    }
    return state;
}

} // namespace sim
