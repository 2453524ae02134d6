#pragma once
// Portable: no Windows header may be included here.
// Hexadecimal digits as every program writes them: codes, addresses,
// control words and digests.
#include <cstddef>
#include <cstdint>
#include <string>

// The lowest digits hex digits of value, zero-padded: "0000c0de".
std::string HexDigits(std::uint64_t value, int digits, bool upperCase = false);

// The same in lower case, written at out; returns the end. Allocates nothing
// and takes no lock, for the exception handlers.
char* WriteHexDigits(char* out, std::uint64_t value, int digits);

// Two lower-case digits a byte, in order.
std::string HexBytes(const unsigned char* bytes, std::size_t count);
