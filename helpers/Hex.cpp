/*
 * Turns integers and byte runs into hexadecimal text by taking four bits at a time and indexing a
 * digit table.
 */
#include "helpers/Hex.h"

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

} // namespace

std::string HexDigits(std::uint64_t value, int digits, bool upperCase) {
    const char* alphabet = upperCase ? kUpper : kLower;
    std::string text(static_cast<std::size_t>(digits > 0 ? digits : 0), '0');
    // Digits are filled from the right, so only the low nibbles of a wider value survive: 0x1c0de
    // with 4 digits gives "c0de".
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        text[static_cast<std::size_t>(i)] = alphabet[value & 0xF];
    }
    return text;
}

char* WriteHexDigits(char* out, std::uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        out[i] = kLower[value & 0xF];
    }
    // A digit count of zero or less writes nothing and returns out unchanged.
    return out + (digits > 0 ? digits : 0);
}

std::string HexBytes(const unsigned char* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high nibble goes first, so 0xAB becomes "ab".
        text += kLower[bytes[i] >> 4];
        text += kLower[bytes[i] & 15];
    }
    return text;
}
