#pragma once
// The calling thread's floating-point control registers, read where the
// driver's guard saves them and where the checker looks at what a call
// left.
#include <cstdint>

// The x87 control word: exception masks, precision and rounding.
std::uint16_t ReadX87ControlWord();
// The SSE control and status register.
std::uint32_t ReadMxcsr();
// How many registers of the x87 stack are in use, from its tag word.
int X87StackDepth();
