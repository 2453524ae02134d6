/*
 * Checks number reading and writing bit by bit. ReadNumber parses decimal text with a given
 * separator into an extended long double, rounding once, half to even, and rejects anything else
 * with a message quoting the whole text. AmountFromValue, HundredthsToDouble and FormatGeneral
 * convert that value onward. Expected halfway texts are built with exact decimal string arithmetic
 * (MulAdd, TimesPowerOfTwo, HalfwayAbove), independent of the binary arithmetic under test. Bits
 * compares exact stored bits.
 */
#include "helpers/Error.h"
#include "helpers/Numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// The stored bits of an extended value: a failure shows them, and -0 is not 0.
std::string Bits(long double value) {
    // Reads the 80-bit extended layout: a 64-bit significand in bytes 0 to 7, then sign and
    // exponent in bytes 8 and 9. Bytes past 10 are padding and are left out.
    std::uint64_t mantissa;
    std::uint16_t signAndExponent;
    std::memcpy(&mantissa, &value, 8);
    std::memcpy(&signAndExponent, reinterpret_cast<const unsigned char*>(&value) + 8, 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04x:%016llx", unsigned{signAndExponent},
                  static_cast<unsigned long long>(mantissa));
    return text;
}

// The message of the Error that call throws; empty when it returns.
template <class Call> std::string ErrorOf(Call call) {
    // Only Error is caught. Any other exception escapes and fails the test.
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

std::string Invalid(const std::string& text) {
    return "'" + text + "' is not a valid floating point value";
}

// Decimal digit arithmetic, kept apart from the binary arithmetic under test.
std::string MulAdd(const std::string& digits, std::uint64_t factor, std::uint64_t add) {
    // Schoolbook multiply-add from the last digit, with the carry spilling into new leading
    // digits. Callers pass factors of at most 2^31 or 5^13, so digit times factor plus carry stays
    // within 64 bits. Leading zeros are stripped, and all-zero results become "0". For example,
    // MulAdd("25", 2, 1) gives "51".
    std::string result(digits.size(), '0');
    std::uint64_t carry = add;
    for (std::size_t i = digits.size(); i-- > 0;) {
        const std::uint64_t t = static_cast<std::uint64_t>(digits[i] - '0') * factor + carry;
        result[i] = static_cast<char>('0' + t % 10);
        carry = t / 10;
    }
    std::string head;
    for (; carry != 0; carry /= 10) {
        head.insert(head.begin(), static_cast<char>('0' + carry % 10));
    }
    result = head + result;
    const std::size_t first = result.find_first_not_of('0');
    return first == std::string::npos ? "0" : result.substr(first);
}

std::string Decrement(std::string digits) {
    // Needs a nonzero number, since an all-zero string would step before index 0. A borrow turns
    // trailing zeros into nines and may leave a leading zero, so "100" gives "099".
    std::size_t i = digits.size();
    while (digits[--i] == '0') {
        digits[i] = '9';
    }
    --digits[i];
    return digits;
}

// Exact decimal of digits * 2^exponent as mantissa digits and a power of ten.
struct Decimal {
    // The value is digits times 10^exponent, with no limit on the length of digits.
    std::string digits;
    int exponent;
};

Decimal TimesPowerOfTwo(std::string digits, int exponent) {
    // Multiplies by 2 in chunks of at most 2^31, so exponent 40 multiplies by 2^31 and then 2^9.
    for (int left = exponent; left > 0; left -= 31) {
        digits = MulAdd(digits, std::uint64_t{1} << std::min(left, 31), 0);
    }
    if (exponent >= 0) {
        return {digits, 0};
    }
    // d * 2^-n = d * 5^n * 10^-n
    for (int left = -exponent; left > 0; left -= 13) {
        std::uint64_t power = 1;
        for (int i = 0; i < std::min(left, 13); ++i) {
            power *= 5;
        }
        digits = MulAdd(digits, power, 0);
    }
    return {digits, exponent};
}

std::string Text(const std::string& digits, int exponent) {
    return digits + "E" + std::to_string(exponent);
}

long double Value(std::uint64_t mantissa, int exponent) {
    // ldexp on an integer-valued long double is exact while the result stays in range.
    return std::ldexp(static_cast<long double>(mantissa), exponent);
}

// The texts just below, at and just above the point halfway between
// mantissa * 2^exponent and the next value up.
struct Halfway {
    std::string below, at, above;
};

// (2m+1) times 2^(e-1) is exactly the midpoint between m times 2^e and (m+1) times 2^e. below and
// above add padding digits, lowering and raising that midpoint by one unit in the last padded
// place. For example, with padding 9, "5E-1" becomes "4999999999E-10" and "5000000001E-10".
Halfway HalfwayAbove(std::uint64_t mantissa, int exponent, std::size_t padding = 9) {
    const Decimal half = TimesPowerOfTwo(MulAdd(std::to_string(mantissa), 2, 1), exponent - 1);
    const int padded = half.exponent - static_cast<int>(padding);
    const std::string zeros(padding - 1, '0');
    return {Text(Decrement(half.digits) + std::string(padding, '9'), padded),
            Text(half.digits, half.exponent), Text(half.digits + zeros + "1", padded)};
}

TEST(ReadNumber, AcceptsTheNumberForms) {
    struct Case {
        const char* text;
        char separator;
        long double expected;
    };
    // The rows show that underflow never errors. A value past half the least denormal rounds to
    // it, as at 1,9E-4951, below half it gives zero, and any huge exponent on a zero mantissa
    // gives zero. A separator alone counts as zero, and a sign is kept on zero.
    const Case cases[] = {
        {"1", ',', 1.0L},
        {"0,1", ',', 0xc.ccccccccccccccdp-7L},
        {"0.1", '.', 0xc.ccccccccccccccdp-7L},
        {"0,01", ',', 0xa.3d70a3d70a3d70ap-10L},
        {"0,001", ',', 0x8.3126e978d4fdf3bp-13L},
        {"  -12,5  ", ',', -12.5L},
        {"+7", ',', 7.0L},
        {"007", ',', 7.0L},
        {"5,", ',', 5.0L},
        {",5", ',', 0.5L},
        {"-,5", ',', -0.5L},
        {",", ',', 0.0L},
        {"-,", ',', -0.0L},
        {"-0", ',', -0.0L},
        {"0,000", ',', 0.0L},
        {",E5", ',', 0.0L},
        {"2,5E+2", ',', 250.0L},
        {"1e3", ',', 1000.0L},
        {"25E-1", ',', 2.5L},
        {"1E-0004", ',', 0xd.1b71758e219652cp-17L},
        {"123456789012345678901234567890", ',', 0xc.77487fb61b9f077p+93L},
        {"1E4932", ',', 0xd.72cb2a95c7ef6cdp+16380L},
        {"1,18973149535723176502E4932", ',', LDBL_MAX},
        {"1E-4001", ',', 0xf.9fbec0a1859a2cdp-13295L},
        {"3,6E-4951", ',', std::numeric_limits<long double>::denorm_min()},
        {"1,9E-4951", ',', std::numeric_limits<long double>::denorm_min()},
        {"1,8E-4951", ',', 0.0L},
        {"-1E-5000", ',', -0.0L},
        {"0E99999999999", ',', 0.0L},
        {"0,0E-99999999999999999999999", ',', 0.0L},
        {",E99999999999999999999", ',', 0.0L},
        {"1E-99999999999999999999", ',', 0.0L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Bits(ReadNumber(c.text, c.separator)), Bits(c.expected));
    }
}

TEST(ReadNumber, RejectsAnythingElseWithTheWholeText) {
    struct Case {
        const char* text;
        char separator;
    };
    // Only blanks may surround the number, and tabs are rejected. There is exactly one separator,
    // the given one, with no group blanks. The exponent needs digits after its sign. Words, hex
    // and anything rounding beyond LDBL_MAX are rejected.
    const Case cases[] = {
        {"", ','},
        {"   ", ','},
        {"-", ','},
        {"+", ','},
        {"E5", ','},
        {"-E5", ','},
        {"5E", ','},
        {"5E+", ','},
        {"5E-", ','},
        {"5E+-1", ','},
        {"5E 1", ','},
        {"5E1,5", ','},
        {"12.5", ','},
        {"12,5", '.'},
        {"1 000", ','},
        {"1,000,5", ','},
        {"1,2,", ','},
        {"\t1", ','},
        {"1\t", ','},
        {"- 5", ','},
        {"--5", ','},
        {"+-5", ','},
        {"5-", ','},
        {"0x10", ','},
        {"abc", ','},
        {"12,5 kr", ','},
        {"inf", ','},
        {"nan", ','},
        {"1E4933", ','},
        {"-1E4933", ','},
        {"1,18973149535723176508E4932", ','},
        {"1E99999999999999999999", ','},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf([&] { ReadNumber(c.text, c.separator); }), Invalid(c.text));
    }
    // The message quotes the text exactly, leading blank included.
    EXPECT_EQ(InvalidNumberMessage(" 1 000"), "' 1 000' is not a valid floating point value");
}

TEST(ReadNumber, RoundsHalfwayPointsToEven) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    struct Case {
        const char* name;
        std::uint64_t mantissa;
        int exponent;
    };
    // The odd-mantissa rows must round a tie up. "below one" rounds up to 2^64 times 2^-64, which
    // is 1. kTop - 1 at -16445 rounds up to kTop times 2^-16445, the least normal value.
    const Case cases[] = {
        {"one (even)", kTop, -63},
        {"above one (odd)", kTop + 1, -63},
        {"below one, carries into the next octave", ~std::uint64_t{0}, -64},
        {"large integer", 0xC000000000000000u, 100},
        {"small", 0x9ABCDEF012345678u, -1000},
        {"smallest octave of normals", 0x9ABCDEF012345679u, -16382 - 63},
        {"zero and the least denormal", 0, -16445},
        {"least denormal (odd)", 1, -16445},
        {"largest denormal, rounds to the least normal", kTop - 1, -16445},
        {"below the largest value (even)", ~std::uint64_t{1}, 16320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Halfway texts = HalfwayAbove(c.mantissa, c.exponent);
        const long double low = Value(c.mantissa, c.exponent);
        // The increment is exact, even for ~0, since 2^64 is representable.
        const long double high = std::ldexp(static_cast<long double>(c.mantissa) + 1, c.exponent);
        EXPECT_EQ(Bits(ReadNumber(texts.below, ',')), Bits(low));
        EXPECT_EQ(Bits(ReadNumber(texts.at, ',')), Bits(c.mantissa % 2 == 0 ? low : high));
        EXPECT_EQ(Bits(ReadNumber(texts.above, ',')), Bits(high));
    }

    // Above the largest value the tie rounds up (odd), out of the range.
    const Halfway top = HalfwayAbove(~std::uint64_t{0}, 16320);
    EXPECT_EQ(Bits(ReadNumber(top.below, ',')), Bits(LDBL_MAX));
    EXPECT_EQ(ErrorOf([&] { ReadNumber(top.at, ','); }), Invalid(top.at));
    EXPECT_EQ(ErrorOf([&] { ReadNumber(top.above, ','); }), Invalid(top.above));
}

TEST(ReadNumber, RoundsRandomHalfwayPointsToEven) {
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<int> exponents(-300, 300);
    for (int i = 0; i < 300; ++i) {
        // Setting the top bit gives a full 64-bit significand, as for a normal extended value.
        const std::uint64_t mantissa = random() | (std::uint64_t{1} << 63);
        const int exponent = exponents(random);
        const Halfway texts = HalfwayAbove(mantissa, exponent);
        SCOPED_TRACE(texts.at);
        const long double low = Value(mantissa, exponent);
        const long double high = std::ldexp(static_cast<long double>(mantissa) + 1, exponent);
        ASSERT_EQ(Bits(ReadNumber(texts.below, ',')), Bits(low));
        ASSERT_EQ(Bits(ReadNumber(texts.at, ',')), Bits(mantissa % 2 == 0 ? low : high));
        ASSERT_EQ(Bits(ReadNumber(texts.above, ',')), Bits(high));
    }
}

TEST(ReadNumber, DecidesOnDigitsFarBeyondThoseThatCanMatter) {
    // A tie followed by 20000 zeros is still a tie; one more digit breaks it.
    for (const auto& [mantissa, exponent] :
         {std::pair{std::uint64_t{1} << 63, -63}, std::pair{std::uint64_t{0}, -16445}}) {
        SCOPED_TRACE(exponent);
        // 20000 padding digits put the deciding digit far past any fixed-size buffer.
        const Halfway texts = HalfwayAbove(mantissa, exponent, 20000);
        const Decimal half = TimesPowerOfTwo(MulAdd(std::to_string(mantissa), 2, 1), exponent - 1);
        const std::string zeros(20000, '0');
        // The midpoint followed by 20000 zeros is still an exact tie, and for these even mantissas
        // it rounds down.
        EXPECT_EQ(Bits(ReadNumber(Text(half.digits + zeros, half.exponent - 20000), ',')),
                  Bits(Value(mantissa, exponent)));
        EXPECT_EQ(Bits(ReadNumber(texts.above, ',')), Bits(Value(mantissa + 1, exponent)));
        EXPECT_EQ(Bits(ReadNumber(texts.below, ',')), Bits(Value(mantissa, exponent)));
    }

    // 30000 threes after the separator must give the correctly rounded 1/3, the same as the long
    // double division.
    EXPECT_EQ(Bits(ReadNumber("0," + std::string(30000, '3'), ',')), Bits(1.0L / 3));
    EXPECT_EQ(Bits(ReadNumber(std::string(30000, '6') + "E-30000", ',')), Bits(2.0L / 3));
    // Leading zeros do not count toward any digit limit.
    EXPECT_EQ(Bits(ReadNumber(std::string(100000, '0') + "1", ',')), Bits(1.0L));
    // 10^-5001 times 10^5001 is 1. This needs the exponent and the digit position to be combined
    // before any rounding or range check.
    EXPECT_EQ(Bits(ReadNumber("0," + std::string(5000, '0') + "1E5001", ',')), Bits(1.0L));
    EXPECT_EQ(Bits(ReadNumber("1" + std::string(5000, '0') + "E-5000", ',')), Bits(1.0L));
    // 10^5000 is beyond LDBL_MAX, about 1.19 times 10^4932, so it is rejected.
    const std::string huge = "1" + std::string(5000, '0');
    EXPECT_EQ(ErrorOf([&] { ReadNumber(huge, ','); }), Invalid(huge));
}

TEST(AmountFromValue, RoundsTenThousandthsHalfToEven) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    // The result is the value times 10000, rounded half to even. "0,00015" gives 1.5, which rounds
    // to 2, and "0,00005" gives 0.5, which rounds to 0.
    const Case cases[] = {
        {"100", 1000000},
        {"12,5", 125000},
        {" -12,5 ", -125000},
        {",", 0},
        {"2,00005", 20000}, // the product is exactly 20000.5
        {"2,00015", 20002},
        {"-2,00005", -20000},
        {"0,00005", 0},
        {"0,00004", 0},
        {"0,00015", 2},
        {"0,03125", 312}, // exact ties, whatever the reading
        {"0,09375", 938},
        {"-0,03125", -312},
        {"-0,09375", -938},
        {"1E14", 1000000000000000000},
        {"922337203685477,5807", INT64_MAX},
        {"-922337203685477,5808", INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AmountFromValue(ReadNumber(c.text, ',')), c.expected);
    }
}

TEST(AmountFromValue, RejectsWhatDoesNotFit) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Results outside int64 give kInvalidOperationMessage. A product beyond the long double range
    // gives kOverflowMessage instead. 1E4928 times 10^4 is 10^4932, still below LDBL_MAX, while
    // 1E4930 times 10^4 overflows.
    const Case cases[] = {
        {"922337203685477,5808", kInvalidOperationMessage},
        {"922337203685477,58075", kInvalidOperationMessage}, // tie to the even 2^63
        {"-922337203685477,5809", kInvalidOperationMessage},
        {"1E15", kInvalidOperationMessage},
        {"-1E16", kInvalidOperationMessage},
        {"1E4928", kInvalidOperationMessage},
        {"1E4930", kOverflowMessage},
        {"-1E4930", kOverflowMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf([&] { AmountFromValue(ReadNumber(c.text, ',')); }), c.message);
    }
    // NaN has no integer value and takes the invalid-operation path.
    EXPECT_EQ(ErrorOf([] { AmountFromValue(std::numeric_limits<long double>::quiet_NaN()); }),
              kInvalidOperationMessage);
}

TEST(HundredthsToDouble, DividesAndStopsAtTheDoubleRange) {
    EXPECT_EQ(HundredthsToDouble(1), 0.01);
    EXPECT_EQ(HundredthsToDouble(0.5L), 0.005);
    EXPECT_EQ(HundredthsToDouble(-250), -2.5);
    // Dividing by 100 brings the value back to DBL_MAX, which must stay finite.
    EXPECT_EQ(HundredthsToDouble(static_cast<long double>(DBL_MAX) * 100), DBL_MAX);
    // From halfway between DBL_MAX and 2^1024 on, the double is infinite.
    const long double belowHalf = static_cast<long double>(DBL_MAX) + 0x1p969L;
    // The last-place unit of DBL_MAX is 2^971, so DBL_MAX plus 2^970 is the halfway point toward
    // 2^1024. Adding 2^969 stays below it.
    const long double half = static_cast<long double>(DBL_MAX) + 0x1p970L;
    EXPECT_EQ(HundredthsToDouble(belowHalf * 100), DBL_MAX);
    EXPECT_EQ(HundredthsToDouble(-belowHalf * 100), -DBL_MAX);
    EXPECT_EQ(ErrorOf([&] { HundredthsToDouble(half * 100); }), kOverflowMessage);
    EXPECT_EQ(ErrorOf([&] { HundredthsToDouble(-half * 100); }), kOverflowMessage);
    EXPECT_EQ(ErrorOf([] { HundredthsToDouble(ReadNumber("1E4000", ',')); }), kOverflowMessage);
}

TEST(FormatGeneral, WritesFifteenDigitsInFixedOrExponentForm) {
    struct Case {
        double value;
        char separator;
        const char* expected;
    };
    // The rows show fifteen significant digits with trailing zeros dropped and -0 written as "0".
    // The fixed form covers magnitudes from 0.0001 up to just below 10^15, and any value that
    // rounds to 10^15 switches to "1E15". The exponent form has no '+' and no leading exponent
    // zeros.
    const Case cases[] = {
        {0.0, ',', "0"},
        {-0.0, ',', "0"},
        {1, ',', "1"},
        {1200, ',', "1200"},
        {-1.5, ',', "-1,5"},
        {12.5, '.', "12.5"},
        {0.5, ',', "0,5"},
        {0.01, ',', "0,01"},
        {0.005, ',', "0,005"},
        {0.015, ',', "0,015"},
        {0.1 + 0.2, ',', "0,3"},
        {1.0 / 3, ',', "0,333333333333333"},
        {-2.0 / 3, ',', "-0,666666666666667"},
        {0.0001, ',', "0,0001"},
        {std::nextafter(0.0001, 0.0), ',', "0,0001"}, // rounds up into fixed form
        {9.99999999999999e-5, ',', "9,99999999999999E-5"},
        {1e-5, ',', "1E-5"},
        {-1e-5, ',', "-1E-5"},
        {999999999999999.0, ',', "999999999999999"},
        {99999999999999.99, ',', "100000000000000"},
        {9.999999999999999e14, ',', "1E15"},
        {999999999999999.5, ',', "1E15"},
        {1e15, ',', "1E15"},
        {1.5e20, ',', "1,5E20"},
        {1e100, ',', "1E100"},
        // Exact ties at the 16th digit go away from zero.
        {123456789012344.5, ',', "123456789012345"},
        {-123456789012344.5, ',', "-123456789012345"},
        {999999999999998.5, ',', "999999999999999"},
        {1234567890123445.0, ',', "1,23456789012345E15"},
        {4503599627370497.0, ',', "4,5035996273705E15"}, // exactly 16 digits
        // The 16th digit is 4 and the 17th 9: rounding at digit 16 or 17 first is wrong.
        {2.421072493769445, ',', "2,42107249376944"},
        {0.0001033395528793335, ',', "0,000103339552879333"},
        {1.0000000000000005, ',', "1"},
        {DBL_MAX, ',', "1,79769313486232E308"},
        {-DBL_MAX, ',', "-1,79769313486232E308"},
        {DBL_MIN, ',', "2,2250738585072E-308"},
        {std::numeric_limits<double>::denorm_min(), ',', "4,94065645841247E-324"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(FormatGeneral(c.value, c.separator), c.expected);
    }
}

TEST(FormatGeneral, FifteenDigitsReadBackToTheSameDouble) {
    // Fifteen decimal digits always survive a trip through a double, so the
    // text of a normal double reads back to a double with the same text, and a
    // fifteen-digit text's double is the double of its own text.
    std::mt19937_64 random(7);
    // The upper bound 290 keeps 15 digits times 10^290 well inside the double range.
    std::uniform_int_distribution<int> exponents(-300, 290);
    std::uniform_int_distribution<int> digit(0, 9);
    for (int i = 0; i < 2000; ++i) {
        std::string digits;
        for (int k = 0; k < 15; ++k) {
            digits += static_cast<char>('0' + digit(random));
        }
        const std::string text = digits + "E" + std::to_string(exponents(random));
        // The text is read into long double and then narrowed, so x is a double near the text.
        const auto x = static_cast<double>(ReadNumber(text, '.'));
        const std::string formatted = FormatGeneral(x, '.');
        SCOPED_TRACE(text + " -> " + formatted);
        ASSERT_EQ(static_cast<double>(ReadNumber(formatted, '.')), x);

        double y;
        // Draws raw bit patterns until one is normal and at most 1e308. This keeps y away from
        // DBL_MAX, whose 15-digit text 1,79769313486232E308 lies above DBL_MAX.
        do {
            const std::uint64_t bits = random();
            std::memcpy(&y, &bits, sizeof y);
        } while (!std::isnormal(y) || std::fabs(y) > 1e308);
        const std::string yText = FormatGeneral(y, ',');
        // Only the text must survive the round trip. The double read back may differ from y in
        // bits beyond fifteen digits.
        ASSERT_EQ(FormatGeneral(static_cast<double>(ReadNumber(yText, ',')), ','), yText);
    }
}

} // namespace
