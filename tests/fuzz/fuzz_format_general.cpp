// The general-form writer on arbitrary doubles: never crashes, writes only
// the characters of the form, and reads back to the value rounded to 15
// significant digits (so a second write gives the same text).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers/Numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double) + 1) {
        return 0;
    }
    double value;
    std::memcpy(&value, data, sizeof(value));
    const char sep = (data[sizeof(double)] & 1) ? ',' : '.';
    if (!std::isfinite(value)) {
        return 0;
    }
    const std::string text = FormatGeneral(value, sep);
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == sep || c == 'E' || c == '-')) {
            std::abort();
        }
    }
    // Round trip: what was written reads back, and writing that again gives
    // the same text.
    const long double back = ReadNumber(text, sep);
    const double again = static_cast<double>(back);
    if (std::isfinite(again) && FormatGeneral(again, sep) != text) {
        std::abort();
    }
    if (value != 0 && std::signbit(value) != (text[0] == '-')) {
        std::abort();
    }
    return 0;
}
