#pragma once
// Text conversions between our UTF-8 sources, UTF-16 and the system's ANSI
// code page, which is what the controls are given.
#include <string>
#include <string_view>

std::wstring Utf8ToWide(std::string_view text);
std::wstring AnsiToWide(std::string_view text);
// CP_ACP with no flags: characters without a mapping become the code page's
// default character. Embedded zeros are kept.
std::string WideToAnsi(std::wstring_view text);
// UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);
inline std::string Utf8ToAnsi(std::string_view text) {
    return WideToAnsi(Utf8ToWide(text));
}
