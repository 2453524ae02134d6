#pragma once
// Portable: no Windows header may be included here.
// Texts from a trace put into a page or a JSON file. A trace may be made up
// by anyone: nothing in it may become markup, an attribute's end or a
// string's end.
#include <string>
#include <string_view>

// For an HTML element's text and a quoted attribute's value: & < > " ' as
// references; control characters other than tab and line feed, and bytes
// that are no UTF-8, as U+FFFD.
std::string HtmlEscaped(std::string_view text);

// A JSON string with its quotes. Beyond what JSON needs, < > & and the two
// line separators JavaScript ends a line at are written as \u escapes, so
// the string is also safe inside an inline script; malformed UTF-8 becomes
// U+FFFD.
std::string JsonQuoted(std::string_view text);

// text cut to at most bytes, at a character's start, with "..." when cut.
std::string Shortened(std::string_view text, std::size_t bytes);

// 1234567 -> "1 234 567", as the report writes its figures.
std::string Grouped(long long n);
