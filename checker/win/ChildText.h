#pragma once
// How the child shows a driver's text in its messages: printable, cut to a
// length, in UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace child {

inline constexpr std::size_t kShownTextUnits = 300;

// A driver's UTF-16 text, printable, at most units code units of it.
std::string Utf8(std::u16string_view text, std::size_t units = kShownTextUnits);
// A text in the system's code page, as the console holds it.
std::string AnsiToUtf8(std::string_view text);

} // namespace child
