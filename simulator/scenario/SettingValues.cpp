/*
 * Turns the raw MURROTOLVANE_ texts into Settings. The list variables are split on commas, and
 * each item is trimmed and matched against the export names or unit values. Speed and seed are
 * parsed from digits, and the three file names are only trimmed. A value or item that cannot be
 * read leaves the default in place and adds one notice that names the variable and quotes the
 * text. Notices come in the order fault, jam, speed, seed.
 */
#include "SettingValues.h"

#include <string_view>

#include "simulator/scenario/Decimal.h"

namespace sim {

namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls visit(item) for every non-blank item of a comma-separated list.
template <class Visit> void ForEachListItem(std::wstring_view list, Visit visit) {
    while (!list.empty()) {
        const std::size_t comma = list.find(L',');
        // Trimming and skipping empty items means "PelvarLogin, ,PelvarFree," visits exactly two
        // items.
        const std::wstring_view item = Trim(list.substr(0, comma));
        if (!item.empty()) {
            visit(item);
        }
        // With no comma left, the whole rest is consumed, which ends the loop.
        list.remove_prefix(comma == std::wstring_view::npos ? list.size() : comma + 1);
    }
}

// Export names are ASCII; anything else cannot be one.
std::string Ascii(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) {
        // A non-ASCII character becomes '?', which no export name contains, so the item gets a
        // notice instead of matching by its low byte.
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::wstring Quoted(std::wstring_view text) {
    return L"\"" + std::wstring(text) + L"\"";
}

// "0", "10", "2.5"; anything else is no speed.
std::optional<double> ReadSpeed(std::wstring_view text) {
    // At most twelve characters. Only digits with at most one dot are accepted: no sign, exponent
    // or decimal comma.
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    double whole = 0;
    double scale = 0;
    bool digits = false;
    for (wchar_t c : text) {
        // Trace for "2.5": 2 gives whole 2, the dot sets scale 1, and 5 makes scale 0.1 and whole
        // 2.5. A second dot finds scale nonzero and falls to the refusal below.
        if (c == L'.' && scale == 0) {
            scale = 1;
        } else if (c >= L'0' && c <= L'9') {
            digits = true;
            if (scale > 0) {
                scale /= 10;
                whole += (c - L'0') * scale;
            } else {
                whole = whole * 10 + (c - L'0');
            }
        } else {
            return std::nullopt;
        }
    }
    // A lone "." has no digits and is refused; "5." and ".5" read as 5 and 0.5.
    if (!digits) {
        return std::nullopt;
    }
    return whole;
}

} // namespace

Settings ReadSettingTexts(const SettingTexts& texts) {
    Settings s;
    ForEachListItem(texts.fault, [&](std::wstring_view item) {
        Export exp{};
        // FindExport matches case-insensitively, and the flag is indexed by the Export value.
        if (FindExport(Ascii(item), exp)) {
            s.faults[static_cast<std::size_t>(exp)] = true;
        } else {
            s.notices.push_back(L"MURROTOLVANE_FAULT: " + Quoted(item) +
                                L" is no export; nothing faults for it");
        }
    });
    ForEachListItem(texts.jam, [&](std::wstring_view item) {
        const std::optional<std::uint32_t> value = ReadDecimal32(item);
        std::size_t index = 0;
        // Values are in hundredths: "2000" is the 20 kr unit at index 4 in MoneyStore's order, and
        // "20" matches no unit.
        if (value && FindUnit(*value, index)) {
            s.jammed[index] = true;
        } else {
            s.notices.push_back(L"MURROTOLVANE_JAM: " + Quoted(item) +
                                L" is no unit value (in hundredths: 100 ... 50000); "
                                L"nothing jammed for it");
        }
    });
    const std::wstring_view speed = Trim(texts.speed);
    if (!speed.empty()) {
        // An unreadable speed keeps the default 1.
        if (const auto read = ReadSpeed(speed)) {
            s.speed = *read;
        } else {
            s.notices.push_back(L"MURROTOLVANE_SPEED: " + Quoted(speed) +
                                L" is no number (0, 10, 2.5 ...); speed 1 used");
        }
    }
    const std::wstring_view seed = Trim(texts.seed);
    if (!seed.empty()) {
        // An unreadable seed leaves seed empty, so later code sees no seed at all.
        s.seed = ReadDecimal32(seed);
        if (!s.seed) {
            s.notices.push_back(L"MURROTOLVANE_SEED: " + Quoted(seed) +
                                L" is no whole number (0 ... 4294967295); the customer is not "
                                L"fixed");
        }
    }
    // File names are only trimmed, never checked; an unset variable gives an empty name.
    s.scenario = std::wstring(Trim(texts.scenario));
    s.result = std::wstring(Trim(texts.result));
    s.state = std::wstring(Trim(texts.state));
    return s;
}

} // namespace sim
