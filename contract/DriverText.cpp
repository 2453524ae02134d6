/*
 * Turns UTF-16 driver text into escaped one-line UTF-8 cut at a limit, and writes integers with
 * grouped digits.
 */
#include "contract/DriverText.h"

#include "contract/Xml.h"

namespace {

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

void AppendHex(std::string& out, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Writes the lowest digits hex digits, most significant first: 0xD83D with 4 digits gives
    // "D83D".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
}

} // namespace

std::string PrintableDriverText(std::u16string_view text, std::size_t maxUnits) {
    std::size_t end = text.size() < maxUnits ? text.size() : maxUnits;
    // If the cut falls between a high and a low surrogate, it moves back one unit so the whole
    // pair is left out.
    if (end > 0 && end < text.size() && IsHighSurrogate(text[end - 1]) &&
        IsLowSurrogate(text[end])) {
        --end; // half a pair would read as a broken text
    }
    std::string out;
    out.reserve(end + 40);
    for (std::size_t i = 0; i < end; ++i) {
        const char16_t u = text[i];
        if (IsHighSurrogate(u) && i + 1 < end && IsLowSurrogate(text[i + 1])) {
            // Combines a valid pair: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u) || u == 0x2028 || u == 0x2029) {
            out += "\\u";
            AppendHex(out, u, 4);
        } else if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            out += "\\x";
            AppendHex(out, u, 2);
        } else if (u == '\\') {
            out += "\\\\";
        } else {
            AppendUtf8(out, u);
        }
    }
    if (end < text.size()) {
        out += " ... (" + GroupedNumber(static_cast<long long>(text.size())) +
               (text.size() == 1 ? " character in all)" : " characters in all)");
    }
    return out;
}

std::string GroupedNumber(long long value) {
    // The magnitude in unsigned arithmetic: -LLONG_MIN does not fit a long long.
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    const std::string digits = std::to_string(magnitude);
    std::string out = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes before each digit that starts a group of three counted from the right:
        // 1234567 has 7 digits, so spaces come before indices 1 and 4, giving 1 234 567.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}
