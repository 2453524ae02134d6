// The number reader on arbitrary bytes: it either accepts, or rejects with
// exactly the message that quotes the text; never anything else. What it
// accepts is checked against the grammar of accepted texts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers/Error.h"
#include "helpers/Numbers.h"

namespace {

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

// The accepted grammar, written independently of the reader.
bool Wellformed(const std::string& s, char sep) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    bool separator = false;
    while (i < s.size() && (Digit(s[i]) || (s[i] == sep && !separator))) {
        if (s[i] == sep) {
            separator = true;
        } else {
            ++digits;
        }
        ++i;
    }
    if (digits == 0 && !separator) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t exp = 0;
        while (i < s.size() && Digit(s[i])) {
            ++i;
            ++exp;
        }
        if (exp == 0) {
            return false;
        }
    }
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    return i == s.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the separator among the usual ones.
    const char seps[] = {'.', ',', '\''};
    const char sep = seps[data[0] % 3];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const long double value = ReadNumber(text, sep);
        if (!std::isfinite(value) || !Wellformed(text, sep)) {
            std::abort();
        }
        try {
            (void)AmountFromValue(value);
        } catch (const Error& e) {
            const std::string m = e.what();
            if (m != kInvalidOperationMessage && m != kOverflowMessage) {
                std::abort();
            }
        }
    } catch (const Error& e) {
        // Rejected texts may still be well formed when they overflow. The
        // message is a C string: a text with a zero byte is quoted up to it.
        if (std::string(e.what()) != InvalidNumberMessage(text).c_str()) {
            std::abort();
        }
    }
    return 0;
}
