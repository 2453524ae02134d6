#include "helpers/Numbers.h"

#include "helpers/Error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Both conversions are exact integer arithmetic: the result must not depend on
// the C library's strtold/printf, on the C locale, nor on the x87 precision
// and rounding control left behind by whatever ran before.

namespace {

// An unsigned integer of any size, little-endian 32-bit limbs, no high zero limbs.
class BigInt {
public:
    explicit BigInt(std::uint64_t value = 0) {
        while (value != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(value));
            value >>= 32;
        }
    }

    bool IsZero() const { return limbs_.empty(); }

    void MulAdd(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t t = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(carry));
        }
        Trim();
    }

    void MulPow(std::uint32_t base, std::uint32_t chunk, int chunkPower, std::int64_t power) {
        for (; power >= chunkPower; power -= chunkPower) {
            MulAdd(chunk, 0);
        }
        for (; power > 0; --power) {
            MulAdd(base, 0);
        }
    }
    void MulPow10(std::int64_t power) { MulPow(10, 1000000000u, 9, power); }
    void MulPow5(std::int64_t power) { MulPow(5, 1220703125u, 13, power); }

    void ShiftLeft(std::size_t bits) {
        if (IsZero()) {
            return;
        }
        const std::size_t whole = bits / 32;
        const unsigned part = bits % 32;
        if (part != 0) {
            std::uint32_t carry = 0;
            for (std::uint32_t& limb : limbs_) {
                const std::uint32_t next = limb >> (32 - part);
                limb = (limb << part) | carry;
                carry = next;
            }
            if (carry != 0) {
                limbs_.push_back(carry);
            }
        }
        limbs_.insert(limbs_.begin(), whole, 0);
    }

    void ShiftRightOne() {
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint32_t high = i + 1 < limbs_.size() ? limbs_[i + 1] << 31 : 0;
            limbs_[i] = (limbs_[i] >> 1) | high;
        }
        Trim();
    }

    std::size_t BitLength() const {
        if (IsZero()) {
            return 0;
        }
        std::size_t bits = 32 * (limbs_.size() - 1);
        for (std::uint32_t top = limbs_.back(); top != 0; top >>= 1) {
            ++bits;
        }
        return bits;
    }

    bool Bit(std::size_t index) const {
        const std::size_t limb = index / 32;
        return limb < limbs_.size() && ((limbs_[limb] >> (index % 32)) & 1u) != 0;
    }

    void SetBit(std::size_t index) {
        const std::size_t limb = index / 32;
        if (limb >= limbs_.size()) {
            limbs_.resize(limb + 1, 0);
        }
        limbs_[limb] |= 1u << (index % 32);
    }

    bool AnyBitBelow(std::size_t index) const {
        const std::size_t whole = std::min(index / 32, limbs_.size());
        for (std::size_t i = 0; i < whole; ++i) {
            if (limbs_[i] != 0) {
                return true;
            }
        }
        const unsigned part = index % 32;
        return whole < limbs_.size() && part != 0 && (limbs_[whole] & ((1u << part) - 1)) != 0;
    }

    // Up to 64 bits starting at bit index from.
    std::uint64_t Bits64(std::size_t from) const {
        std::uint64_t result = 0;
        for (unsigned i = 0; i < 64; ++i) {
            if (Bit(from + i)) {
                result |= std::uint64_t{1} << i;
            }
        }
        return result;
    }

    int Compare(const BigInt& other) const {
        if (limbs_.size() != other.limbs_.size()) {
            return limbs_.size() < other.limbs_.size() ? -1 : 1;
        }
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            if (limbs_[i] != other.limbs_[i]) {
                return limbs_[i] < other.limbs_[i] ? -1 : 1;
            }
        }
        return 0;
    }

    // Requires *this >= other.
    void Subtract(const BigInt& other) {
        std::uint32_t borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t sub =
                std::uint64_t{i < other.limbs_.size() ? other.limbs_[i] : 0} + borrow;
            borrow = limbs_[i] < sub ? 1 : 0;
            limbs_[i] = static_cast<std::uint32_t>(limbs_[i] - sub);
        }
        Trim();
    }

    std::string ToDecimal() const {
        if (IsZero()) {
            return "0";
        }
        BigInt rest = *this;
        std::vector<std::uint32_t> chunks; // base 10^9, lowest first
        while (!rest.IsZero()) {
            std::uint64_t remainder = 0;
            for (std::size_t i = rest.limbs_.size(); i-- > 0;) {
                const std::uint64_t t = (remainder << 32) | rest.limbs_[i];
                rest.limbs_[i] = static_cast<std::uint32_t>(t / 1000000000u);
                remainder = t % 1000000000u;
            }
            rest.Trim();
            chunks.push_back(static_cast<std::uint32_t>(remainder));
        }
        std::string text = std::to_string(chunks.back());
        for (std::size_t i = chunks.size() - 1; i-- > 0;) {
            const std::string part = std::to_string(chunks[i]);
            text.append(9 - part.size(), '0');
            text += part;
        }
        return text;
    }

private:
    void Trim() {
        while (!limbs_.empty() && limbs_.back() == 0) {
            limbs_.pop_back();
        }
    }

    std::vector<std::uint32_t> limbs_;
};

// The x87 extended format: 64-bit mantissa with explicit leading bit, 15-bit
// exponent biased by 16383; exponent field 0 holds denormals, whose value is
// mantissa * 2^-16445 like that of field 1.
constexpr std::int64_t kLowestBitExponent = -16445;
constexpr std::int64_t kHighestExponent = 16383;

static_assert(sizeof(long double) >= 10, "long double must hold the 80-bit extended format");

long double SignedZero(bool negative) {
    return negative ? -0.0L : 0.0L;
}

struct Overflow {};

// The value mantissa * 2^exponent, written bit by bit so no x87 operation
// (and its precision control) touches it. Throws Overflow beyond the range.
long double Encode(std::uint64_t mantissa, std::int64_t exponent, bool negative) {
    if (mantissa == 0) {
        return SignedZero(negative);
    }
    while ((mantissa >> 63) == 0 && exponent > kLowestBitExponent) {
        mantissa <<= 1;
        --exponent;
    }
    std::int64_t field = 0;
    if ((mantissa >> 63) != 0) {
        field = exponent - kLowestBitExponent + 1;
        if (field >= 0x7fff) {
            throw Overflow{};
        }
    }
    const auto signAndExponent =
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(field) | (negative ? 0x8000u : 0u));
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &mantissa, 8);
    std::memcpy(bytes + 8, &signAndExponent, 2);
    long double result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

// (n + f) * 2^exponent rounded to nearest even, where 0 < f < 1 when sticky and
// f = 0 otherwise; n is not zero.
long double RoundToExtended(const BigInt& n, bool sticky, std::int64_t exponent, bool negative) {
    const auto length = static_cast<std::int64_t>(n.BitLength());
    const std::int64_t top = length - 1 + exponent;
    if (top > kHighestExponent) {
        throw Overflow{};
    }
    std::int64_t lowest = std::max(top - 63, kLowestBitExponent);
    const std::int64_t drop = lowest - exponent;
    if (drop <= 0) {
        // Fits exactly; sticky never comes with so few bits.
        return Encode(n.Bits64(0), exponent, negative);
    }
    const auto dropped = static_cast<std::size_t>(drop);
    std::uint64_t mantissa = n.Bits64(dropped);
    const bool half = n.Bit(dropped - 1);
    const bool below = sticky || n.AnyBitBelow(dropped - 1);
    if (half && (below || (mantissa & 1u) != 0)) {
        if (++mantissa == 0) {
            mantissa = std::uint64_t{1} << 63;
            ++lowest;
        }
    }
    return Encode(mantissa, lowest, negative);
}

// Every halfway point between neighbouring extended values (denormals and the
// overflow threshold included) has fewer significant digits than this, so the
// digits beyond it only matter as "some nonzero digit follows".
constexpr std::size_t kMaxDigits = 11600;
// Decimal exponent of the leading digit: above it all overflows, below it all
// rounds to zero (LDBL_MAX ~ 1.19E4932, half the least denormal ~ 1.82E-4951).
constexpr std::int64_t kMaxLeadExponent = 4932;
constexpr std::int64_t kMinLeadExponent = -4951;
// Exponent digits saturate here; any more is beyond both limits above.
constexpr std::int64_t kExponentCap = 1000000000000000;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// digits * 10^exponent, digits without leading or trailing zeros.
long double DecimalToExtended(const std::string& digits, std::int64_t exponent, bool negative) {
    BigInt value;
    std::size_t i = 0;
    const std::size_t head = digits.size() % 9;
    auto addChunk = [&](std::size_t count, std::uint32_t scale) {
        std::uint32_t chunk = 0;
        for (std::size_t k = 0; k < count; ++k) {
            chunk = chunk * 10 + static_cast<std::uint32_t>(digits[i++] - '0');
        }
        value.MulAdd(scale, chunk);
    };
    if (head != 0) {
        std::uint32_t scale = 1;
        for (std::size_t k = 0; k < head; ++k) {
            scale *= 10;
        }
        addChunk(head, scale);
    }
    while (i < digits.size()) {
        addChunk(9, 1000000000u);
    }

    if (exponent >= 0) {
        value.MulPow10(exponent);
        return RoundToExtended(value, false, 0, negative);
    }
    BigInt divisor(1);
    divisor.MulPow10(-exponent);
    // Scale one side so the quotient has 66 or 67 bits: two or more below
    // the 64 kept, and the remainder tells whether anything is left.
    const auto shift = static_cast<std::int64_t>(value.BitLength()) -
                       static_cast<std::int64_t>(divisor.BitLength()) - 66;
    if (shift < 0) {
        value.ShiftLeft(static_cast<std::size_t>(-shift));
    } else {
        divisor.ShiftLeft(static_cast<std::size_t>(shift));
    }
    BigInt quotient;
    divisor.ShiftLeft(66);
    for (std::size_t bit = 67; bit-- > 0;) {
        if (value.Compare(divisor) >= 0) {
            value.Subtract(divisor);
            quotient.SetBit(bit);
        }
        divisor.ShiftRightOne();
    }
    return RoundToExtended(quotient, !value.IsZero(), shift, negative);
}

} // namespace

std::string InvalidNumberMessage(std::string_view text) {
    return "'" + std::string(text) + "' is not a valid floating point value";
}

// Cases the rule leaves open, decided here:
// - a sign alone ("-", "+"), blanks alone and "" are rejected: no number;
// - an exponent letter needs at least one exponent digit: "5E", "5E+" are rejected;
// - an exponent needs a mantissa, digits or the separator: "E5" is rejected while
//   ",E5" reads as 0, the separator alone counting as 0;
// - a value that rounds beyond the extended range is rejected like a bad text;
// - a value too small for the range reads as 0 or a denormal, not an error;
// - "-0" and "-," read as a negative zero.
long double ReadNumber(std::string_view text, char decimalSeparator) {
    const auto reject = [&]() { return Error(InvalidNumberMessage(text)); };
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    std::string digits;
    std::int64_t exponent = 0;
    bool anyDigit = false;
    bool separator = false;
    bool droppedNonZero = false;
    for (; i < size; ++i) {
        const char c = text[i];
        if (c == decimalSeparator && !separator) {
            separator = true;
            continue;
        }
        if (!IsDigit(c)) {
            break;
        }
        anyDigit = true;
        if (digits.empty() && c == '0') {
            exponent -= separator ? 1 : 0;
        } else if (digits.size() < kMaxDigits) {
            digits += c;
            exponent -= separator ? 1 : 0;
        } else {
            droppedNonZero = droppedNonZero || c != '0';
            exponent += separator ? 0 : 1;
        }
    }
    if (!anyDigit && !separator) {
        throw reject();
    }

    if (i < size && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        bool negativeExponent = false;
        if (i < size && (text[i] == '+' || text[i] == '-')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        if (i == size || !IsDigit(text[i])) {
            throw reject();
        }
        std::int64_t written = 0;
        for (; i < size && IsDigit(text[i]); ++i) {
            written = std::min(written * 10 + (text[i] - '0'), kExponentCap);
        }
        exponent += negativeExponent ? -written : written;
    }
    while (i < size && text[i] == ' ') {
        ++i;
    }
    if (i != size) {
        throw reject();
    }

    if (droppedNonZero) {
        digits += '1';
        --exponent;
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty()) {
        return SignedZero(negative);
    }
    const std::int64_t lead = exponent + static_cast<std::int64_t>(digits.size()) - 1;
    if (lead > kMaxLeadExponent) {
        throw reject();
    }
    if (lead < kMinLeadExponent) {
        return SignedZero(negative);
    }
    try {
        return DecimalToExtended(digits, exponent, negative);
    } catch (const Overflow&) {
        throw reject();
    }
}

std::int64_t AmountFromValue(long double value) {
    const long double product = value * 10000.0L;
    if (std::isinf(product)) {
        throw Error(kOverflowMessage);
    }
    if (std::isnan(product)) {
        throw Error(kInvalidOperationMessage);
    }
    // Explicit half to even, whatever rounding mode is set; the fraction
    // product - floor is exact in the extended format.
    long double rounded = std::floor(product);
    const long double fraction = product - rounded;
    if (fraction > 0.5L || (fraction == 0.5L && std::fmod(rounded, 2.0L) != 0.0L)) {
        rounded += 1.0L;
    }
    constexpr long double kLimit = 9223372036854775808.0L; // 2^63
    if (rounded >= kLimit || rounded < -kLimit) {
        throw Error(kInvalidOperationMessage);
    }
    return static_cast<std::int64_t>(rounded);
}

double HundredthsToDouble(long double value) {
    const long double quotient = value / 100.0L;
    // Halfway between DBL_MAX and the next power of two: from there on the
    // conversion rounds to infinity (and is undefined in C++).
    constexpr long double kDoubleOverflow = static_cast<long double>(DBL_MAX) + 0x1p970L;
    if (std::fabs(quotient) >= kDoubleOverflow) {
        throw Error(kOverflowMessage);
    }
    return static_cast<double>(quotient);
}

std::string FormatGeneral(double value, char decimalSeparator) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::string sign = negative ? "-" : "";
    if (biased == 0x7ff) {
        // Never produced by the listing; shown rather than misformatted.
        return fraction != 0 ? "NAN" : sign + "INF";
    }
    if (biased == 0 && fraction == 0) {
        return "0";
    }

    // value = mantissa * 2^exponent; for a negative exponent its digits are
    // those of mantissa * 5^-exponent with the point moved left.
    const std::uint64_t mantissa = biased != 0 ? fraction | (std::uint64_t{1} << 52) : fraction;
    const int exponent = (biased != 0 ? biased : 1) - 1075;
    BigInt exact(mantissa);
    int pointShift = 0;
    if (exponent >= 0) {
        exact.ShiftLeft(static_cast<std::size_t>(exponent));
    } else {
        exact.MulPow5(-exponent);
        pointShift = exponent;
    }
    std::string digits = exact.ToDecimal();
    int lead = static_cast<int>(digits.size()) - 1 + pointShift;

    if (digits.size() > 15) {
        const bool up = digits[15] >= '5';
        digits.resize(15);
        if (up) {
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9') {
                digits[--i] = '0';
            }
            if (i == 0) {
                digits.insert(digits.begin(), '1');
                digits.pop_back();
                ++lead;
            } else {
                ++digits[i - 1];
            }
        }
    }
    while (digits.back() == '0') {
        digits.pop_back();
    }

    std::string text = sign;
    const auto count = static_cast<int>(digits.size());
    if (lead >= -4 && lead < 15) {
        if (lead >= 0) {
            text.append(digits, 0, static_cast<std::size_t>(std::min(count, lead + 1)));
            if (count < lead + 1) {
                text.append(static_cast<std::size_t>(lead + 1 - count), '0');
            } else if (count > lead + 1) {
                text += decimalSeparator;
                text.append(digits, static_cast<std::size_t>(lead + 1));
            }
        } else {
            text += '0';
            text += decimalSeparator;
            text.append(static_cast<std::size_t>(-lead - 1), '0');
            text += digits;
        }
        return text;
    }
    text += digits[0];
    if (count > 1) {
        text += decimalSeparator;
        text.append(digits, 1);
    }
    text += 'E';
    if (lead < 0) {
        text += '-';
    }
    text += std::to_string(lead < 0 ? -lead : lead);
    return text;
}
