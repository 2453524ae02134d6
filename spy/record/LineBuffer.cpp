#include "spy/record/LineBuffer.h"

#include "spy/record/JsonLine.h"

namespace {

// Two digits a step: a call's line has half a dozen numbers, and a division
// a digit was a tenth of what forming the line cost.
constexpr char kPairs[] = "00010203040506070809"
                          "10111213141516171819"
                          "20212223242526272829"
                          "30313233343536373839"
                          "40414243444546474849"
                          "50515253545556575859"
                          "60616263646566676869"
                          "70717273747576777879"
                          "80818283848586878889"
                          "90919293949596979899";

int DigitCount(std::uint64_t value) {
    int count = 1;
    for (; value >= 10000; value /= 10000) {
        count += 4;
    }
    return count + (value >= 10) + (value >= 100) + (value >= 1000);
}

// The digits of value, ending at end.
void Digits(std::uint64_t value, char* end) {
    char* at = end;
    while (value >= 100) {
        const auto pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        *--at = kPairs[pair + 1];
        *--at = kPairs[pair];
    }
    if (value >= 10) {
        const auto pair = static_cast<std::size_t>(value) * 2;
        *--at = kPairs[pair + 1];
        *--at = kPairs[pair];
    } else {
        *--at = static_cast<char>('0' + value);
    }
}

// Up to 16 bytes in at most two moves each way, which overlap where n is
// not a whole number of them: no loop, and no call into the runtime.
void CopyShort(char* to, const char* from, std::size_t n) {
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = from[i];
        }
    }
}

bool Plain(char16_t u) {
    return u >= 0x20 && u < 0x7F && u != u'"' && u != u'\\';
}

} // namespace

LineBuffer& LineBuffer::Add(std::string_view text) {
    if (char* at = Room(text.size())) {
        if (text.size() <= 16) {
            CopyShort(at, text.data(), text.size());
        } else if (text.size() <= 64) {
            std::size_t i = 0;
            for (; i + 16 <= text.size(); i += 16) {
                CopyShort(at + i, text.data() + i, 16);
            }
            CopyShort(at + i, text.data() + i, text.size() - i);
        } else {
            std::memcpy(at, text.data(), text.size());
        }
        return *this;
    }
    if (spill_.empty()) {
        spill_.reserve(2 * (size_ + text.size()));
        spill_.assign(buffer_, size_);
    }
    spill_.append(text);
    return *this;
}

LineBuffer& LineBuffer::Add(std::int64_t value) {
    if (value >= 0) {
        return AddUnsigned(static_cast<std::uint64_t>(value));
    }
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(value);
    const auto n = static_cast<std::size_t>(DigitCount(magnitude)) + 1;
    if (char* at = Room(n)) {
        at[0] = '-';
        Digits(magnitude, at + n);
        return *this;
    }
    char text[24];
    text[0] = '-';
    Digits(magnitude, text + n);
    return Add(std::string_view(text, n));
}

LineBuffer& LineBuffer::AddUnsigned(std::uint64_t value) {
    const auto n = static_cast<std::size_t>(DigitCount(value));
    if (char* at = Room(n)) {
        Digits(value, at + n);
        return *this;
    }
    char text[24];
    Digits(value, text + n);
    return Add(std::string_view(text, n));
}

LineBuffer& LineBuffer::AddHex(std::uint64_t value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    if (value == 0) {
        return Add("0x0");
    }
    const int needed = (64 - __builtin_clzll(value) + 3) / 4;
    const int width = digits > needed ? (digits > 16 ? 16 : digits) : needed;
    const auto n = 2 + static_cast<std::size_t>(width);
    char text[2 + 16];
    char* at = Room(n);
    char* const into = at ? at : text;
    into[0] = '0';
    into[1] = 'x';
    for (int i = width - 1; i >= 0; --i) {
        into[2 + i] = kHex[value & 0xF];
        value >>= 4;
    }
    return at ? *this : Add(std::string_view(text, n));
}

LineBuffer& LineBuffer::AddEscaped(std::u16string_view units, std::size_t maxUnits) {
    const std::size_t end = units.size() < maxUnits ? units.size() : maxUnits;
    // A driver's texts are mostly plain ASCII: that run is narrowed here. No
    // pair of surrogates can span its end, so what follows escapes alone
    // exactly as it would as part of the whole.
    std::size_t plain = 0;
    while (plain < end && Plain(units[plain])) {
        ++plain;
    }
    if (char* at = Room(plain)) {
        for (std::size_t i = 0; i < plain; ++i) {
            at[i] = static_cast<char>(units[i]);
        }
    } else {
        if (spill_.empty()) {
            spill_.reserve(2 * (size_ + plain));
            spill_.assign(buffer_, size_);
        }
        const std::size_t from = spill_.size();
        spill_.resize(from + plain);
        for (std::size_t i = 0; i < plain; ++i) {
            spill_[from + i] = static_cast<char>(units[i]);
        }
    }
    if (plain < end) {
        std::string rest;
        AppendJsonEscaped(rest, units.substr(plain), maxUnits - plain);
        Add(rest);
    }
    return *this;
}
