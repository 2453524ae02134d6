#pragma once
// Portable: no Windows header may be included here.
// Texts the driver returns (UTF-16 code units, possibly malformed, possibly
// huge), made fit for one line of a report that a person reads and mails.
#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text of one line: printable characters as they are; a backslash as
// \\; control characters (U+0000-U+001F, U+007F-U+009F) as \xNN; unpaired
// surrogates as \uDXXX, and the line and paragraph separators as \u2028 and
// \u2029 (editors and mail programs break lines there). Beyond maxUnits code
// units the text is cut (never between the halves of a surrogate pair) and
// " ... (N characters in all)" follows, N counting code units.
std::string PrintableDriverText(std::u16string_view text, std::size_t maxUnits = 200);

// Integer with a space between groups of three digits: 10 000, -1 234 567.
std::string GroupedNumber(long long value);
