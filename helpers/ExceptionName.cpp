/*
 * Maps Windows exception codes to two sets of names. One set is lower-case names that describe
 * many exceptions; the other is capitalised messages for a narrower set of faults.
 */
#include "helpers/ExceptionName.h"

#include "helpers/Error.h"

// Unlisted codes give an empty string rather than null, so the result can always be printed.
const char* ExceptionName(std::uint32_t code) {
    switch (code) {
    case 0xC0000005:
        return "access violation";
    case 0xC00000FD:
        return "stack overflow";
    case 0xC000001D:
        return "illegal instruction";
    case 0xC0000096:
        return "privileged instruction";
    case 0xC0000094:
        return "integer divide by zero";
    case 0xC0000095:
        return "integer overflow";
    case 0xC000008C:
        return "array bounds exceeded";
    case 0xC000008D:
        return "floating point denormal operand";
    case 0xC000008E:
        return "floating point division by zero";
    case 0xC000008F:
        return "floating point inexact result";
    case 0xC0000090:
        return "invalid floating point operation";
    case 0xC0000091:
        return "floating point overflow";
    case 0xC0000092:
        return "floating point stack check";
    case 0xC0000093:
        return "floating point underflow";
    case 0xC0000006:
        return "in-page error";
    case 0x80000001:
        return "guard page violation";
    case 0x80000002:
        return "data type misalignment";
    case 0x80000003:
        return "breakpoint";
    case 0xC0000374:
        return "heap corruption";
    case 0xC0000409:
        return "a security check failed";
    case 0xC0000420:
        return "assertion failure";
    case 0xC0000025:
        return "non-continuable exception";
    case 0xC0000026:
        return "invalid exception disposition";
    // Two different codes share this name, just as the two codes below share the name Ctrl+C.
    case 0xE06D7363:
        return "C++ exception";
    case 0x20474343:
        return "C++ exception";
    case 0x40010005:
    case 0x40010008:
        return "Ctrl+C";
    default:
        return "";
    }
}

// Returns null for any code it does not name, such as stack overflow, breakpoint, heap corruption
// and both codes ExceptionName calls C++ exceptions. This lets a caller tell an unnamed fault from
// a named one.
const char* FaultMessageName(std::uint32_t code) {
    switch (code) {
    case 0xC0000005:
        return "Access violation";
    case 0xC000001D:
        return "Illegal instruction";
    case 0xC0000096:
        return "Privileged instruction";
    case 0xC0000094:
        return "Integer divide by zero";
    case 0xC0000095:
        return "Integer overflow";
    case 0xC000008E:
        return "Floating point division by zero";
    // These two cases return the constants from Error.h, so the text matches those constants
    // exactly.
    case 0xC0000090:
        return kInvalidOperationMessage;
    case 0xC0000091:
        return kOverflowMessage;
    case 0xC0000093:
        return "Floating point underflow";
    case 0xC000008F:
        return "Floating point inexact result";
    case 0xC000008D:
        return "Floating point denormal operand";
    case 0xC0000092:
        return "Floating point stack check";
    // Two codes that ExceptionName does not list share a generic floating-point name here.
    case 0xC00002B4:
    case 0xC00002B5:
        return "Floating point exception";
    case 0xC000008C:
        return "Array bounds exceeded";
    case 0x80000002:
        return "Data type misalignment";
    case 0xC0000006:
        return "In-page error";
    case 0x80000001:
        return "Guard page violation";
    default:
        return nullptr;
    }
}
