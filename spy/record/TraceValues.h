#pragma once
// Portable: no Windows header may be included here.
// How the trace writes the values of a call: amounts, raw bytes, addresses.
#include <cstdint>
#include <string>

// Ten-thousandths as a decimal text with a full stop: 1000000 -> "100.0000",
// -5 -> "-0.0005".
std::string AmountText(std::int64_t tenThousandths);

// Eight bytes in hex, lowest address first: what follows the amount on the
// stack, or RDX stored the way memory holds it (little-endian).
std::string TrailingBytesHex(std::uint64_t littleEndianBytes);

// "0x1f80": lowercase hex at least digits wide, up to 16 (no padding for 0).
std::string HexValue(std::uint64_t value, int digits = 0);
