#pragma once
// Portable: the names of the exception codes a crashing driver leaves, for
// every program that reports one.
#include <cstdint>

// "stack overflow", "access violation" ... ; "" for codes without a name.
const char* ExceptionName(std::uint32_t code);
