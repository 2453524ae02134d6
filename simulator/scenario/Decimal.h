#pragma once
// Whole numbers that name a process or a seed: plain decimal digits that fit
// in 32 bits, nothing else (no sign, no spaces, no leading "0x").
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

inline std::optional<std::uint32_t> ReadDecimal32(std::wstring_view digits) {
    // Ten digits hold every 32-bit value; more can only overflow.
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    if (n > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

} // namespace sim
