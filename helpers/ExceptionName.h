#pragma once
// Portable: the names of the exception codes a crashing driver leaves, for
// every program that reports one.
#include <cstdint>

// "stack overflow", "access violation" ... ; "" for codes without a name.
// What the checker and the spy write in their reports.
const char* ExceptionName(std::uint32_t code);

// "Access violation", "Integer divide by zero" ...: how the console's fault
// message names the faults its guard catches. Null for the codes it reports
// as external exceptions with their number.
const char* FaultMessageName(std::uint32_t code);
