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
    if (value < 10000) {
        return 1 + (value >= 10) + (value >= 100) + (value >= 1000);
    }
    int count = 1;
    for (; value >= 10000; value /= 10000) {
        count += 4;
    }
    return count + (value >= 10) + (value >= 100) + (value >= 1000);
}

// The digits of value, ending at end. The numbers of a call (its sequence,
// the microseconds since the load, a thread) fit 32 bits, whose division by
// a constant is the cheaper multiply.
void Digits(std::uint64_t value, char* end) {
    char* at = end;
    while (value > 0xFFFFFFFFu) {
        const auto pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        *--at = kPairs[pair + 1];
        *--at = kPairs[pair];
    }
    auto small = static_cast<std::uint32_t>(value);
    while (small >= 100) {
        const auto pair = static_cast<std::size_t>(small % 100) * 2;
        small /= 100;
        *--at = kPairs[pair + 1];
        *--at = kPairs[pair];
    }
    if (small >= 10) {
        const auto pair = static_cast<std::size_t>(small) * 2;
        *--at = kPairs[pair + 1];
        *--at = kPairs[pair];
    } else {
        *--at = static_cast<char>('0' + small);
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

std::size_t HexText(std::uint64_t value, int digits, char* into) {
    into[0] = '0';
    into[1] = 'x';
    if (value == 0) {
        into[2] = '0';
        return 3;
    }
    const int needed = (64 - __builtin_clzll(value) + 3) / 4;
    const int width = digits > needed ? (digits > 16 ? 16 : digits) : needed;
    // A byte a step: a pointer is 16 digits, four of them in a status
    // query's lines.
    static constexpr struct Table {
        char pairs[512];
        constexpr Table() : pairs() {
            const char hex[] = "0123456789abcdef";
            for (int i = 0; i < 256; ++i) {
                pairs[2 * i] = hex[i >> 4];
                pairs[2 * i + 1] = hex[i & 0xF];
            }
        }
    } kTable;
    char* at = into + 2 + width;
    int left = width;
    for (; left >= 2; left -= 2) {
        const auto byte = static_cast<std::size_t>(value & 0xFF) * 2;
        value >>= 8;
        *--at = kTable.pairs[byte + 1];
        *--at = kTable.pairs[byte];
    }
    if (left == 1) {
        *--at = kTable.pairs[(value & 0xF) * 2 + 1];
    }
    return 2 + static_cast<std::size_t>(width);
}

LineBuffer& LineBuffer::AddHex(std::uint64_t value, int digits) {
    char text[kHexText];
    return Add(std::string_view(text, HexText(value, digits, text)));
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
