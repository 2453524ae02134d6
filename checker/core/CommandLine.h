#pragma once
// Portable: no Windows header may be included here.
// Building a Windows command line: the parent starts its children with
// arguments (paths among them) that must arrive exactly as given.
#include <string>
#include <string_view>

// One argument quoted so that CommandLineToArgvW and the C runtime's parser
// give it back unchanged (quotes and backslashes before quotes escaped).
// Arguments without blanks, tabs, line feeds, vertical tabs or quotes stay as
// they are; an empty one becomes "".
template <class CharT> std::basic_string<CharT> QuoteArgument(std::basic_string_view<CharT> arg);

extern template std::basic_string<char> QuoteArgument(std::basic_string_view<char>);
extern template std::basic_string<wchar_t> QuoteArgument(std::basic_string_view<wchar_t>);
