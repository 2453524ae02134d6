#pragma once
// Portable: no Windows header may be included here.
// The floating-point control state a driver call leaves behind, and the
// change in words, for every program that reports one.
#include <cstdint>
#include <string>

// The floating-point control state a call left behind.
struct FloatingPointControl {
    std::uint16_t x87 = 0;
    std::uint32_t mxcsr = 0;
    std::uint8_t x87Depth = 0; // registers of the x87 stack in use
    bool operator==(const FloatingPointControl&) const = default;
};

// What changed between two states, in words: "x87 precision 64 -> 53 bits
// (control word 037f -> 027f)", "MXCSR flush-to-zero on (1f80 -> 9f80)".
// "x87 register stack holding 1 value", when a call left more in use than
// it found (a caller expects it empty). Empty when nothing of the control
// state changed (the x87 status and MXCSR's sticky flags are not control
// state).
std::string DescribeFloatingPointChange(FloatingPointControl before, FloatingPointControl after);
