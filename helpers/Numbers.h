#pragma once
// Portable: no Windows header may be included here.
// The locale number rules: reading typed amounts and report values, turning a
// value into the driver's amount, and writing a double in general form.
#include <cfloat>
#include <cstdint>
#include <string>
#include <string_view>

// Amounts and report values are computed with a 64-bit mantissa; a toolchain
// whose long double is narrower would silently change results.
static_assert(LDBL_MANT_DIG == 64, "long double must be the x87 extended type");

// Reads text by the number-reading rule: blanks (spaces only) around, one
// optional sign, digits with at most one decimal separator (the separator
// alone reads as 0), an optional exponent. The result is the correctly
// rounded extended value. Anything else throws Error with the message
// "'<text>' is not a valid floating point value".
long double ReadNumber(std::string_view text, char decimalSeparator);

// The message of a text that ReadNumber rejects.
std::string InvalidNumberMessage(std::string_view text);

// value * 10000 at extended precision, rounded half to even to a signed 64-bit
// count of ten-thousandths. Throws Error: kOverflowMessage when the product
// overflows the extended range, kInvalidOperationMessage when it does not fit
// in 64 bits.
std::int64_t AmountFromValue(long double value);

// value / 100 as a double. Throws Error(kOverflowMessage) when the quotient is
// beyond the double range.
double HundredthsToDouble(long double value);

// General form: 15 significant digits rounded half away from zero on the exact
// value, trailing zeros dropped; fixed form for 0.0001 <= |x| < 1e15, exponent
// form otherwise ("1E-5", "1,5E20"); "0" for zero, "-" for negatives.
std::string FormatGeneral(double value, char decimalSeparator);
