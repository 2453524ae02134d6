#pragma once
// The two consoles every end-to-end suite runs against, from where the
// builds put them; a missing one is a failure, never a skip.
#include <ostream>

namespace e2e {

struct Console {
    const char* name;
    const char* path;
};

inline void PrintTo(const Console& console, std::ostream* out) {
    *out << console.name;
}

inline constexpr Console kConsoles[] = {
    {"win64", E2E_CONSOLE_WIN64},
    {"win32", E2E_CONSOLE_WIN32},
};

} // namespace e2e
