/*
 * Reads the x87 control word, the SSE control register and the x87 stack's occupancy, each by
 * storing the register to memory, so reading changes none of them.
 */
#include "helpers/FloatingPointRegisters.h"

std::uint16_t ReadX87ControlWord() {
    std::uint16_t word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}

std::uint32_t ReadMxcsr() {
    std::uint32_t value = 0;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

int X87StackDepth() {
    alignas(16) unsigned char area[512];
    asm volatile("fxsave %0" : "=m"(area));
    int depth = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // Byte 4 of the FXSAVE area holds the abridged tag word, one bit per in-use register, so
        // counting its bits gives 0 to 8.
        depth += (area[4] >> bit) & 1;
    }
    return depth;
}
