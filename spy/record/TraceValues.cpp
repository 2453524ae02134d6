/*
 * Formats the values of a call as text: amounts in ten-thousandths as decimals with four places,
 * eight raw bytes in memory order, and hex values through HexText.
 */
#include "spy/record/TraceValues.h"

#include "spy/record/LineBuffer.h"

namespace {
const char kHex[] = "0123456789abcdef";
}

std::string AmountText(std::int64_t tenThousandths) {
    // The magnitude as unsigned: the lowest int64 has no positive twin.
    const bool negative = tenThousandths < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                             : static_cast<std::uint64_t>(tenThousandths);
    // The fraction is padded on the left to four digits. For 123456 the whole part is 12 and the
    // fraction "3456"; 50 gives "0.0050".
    std::string fraction = std::to_string(magnitude % 10000);
    fraction.insert(0, 4 - fraction.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

std::string TrailingBytesHex(std::uint64_t littleEndianBytes) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // Byte i is taken from bit 8*i up, so the lowest byte comes first: 0x0201 gives
        // "0102000000000000".
        const unsigned byte = (littleEndianBytes >> (8 * i)) & 0xFF;
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}

std::string HexValue(std::uint64_t value, int digits) {
    char text[kHexText];
    return std::string(text, HexText(value, digits, text));
}
