/*
 * Converts between UTF-16 and either UTF-8 or the ANSI code page in two calls: one sizes the
 * output, the other fills it. Empty input returns empty without calling Windows.
 */
#include "helpers/Ansi.h"

#include <windows.h>

#include <climits>
#include <stdexcept>

namespace {

std::wstring ToWide(UINT codePage, std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // If the size query fails, n is 0, the string stays empty and the second call only measures.
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

} // namespace

std::wstring Utf8ToWide(std::string_view text) {
    return ToWide(CP_UTF8, text);
}
std::wstring AnsiToWide(std::string_view text) {
    return ToWide(CP_ACP, text);
}

namespace {

std::string FromWide(UINT codePage, std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    // The Windows conversion functions take the input length as an int.
    if (text.size() > INT_MAX) {
        throw std::length_error("text too long to convert");
    }
    const int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                        nullptr, nullptr);
    return narrow;
}

} // namespace

std::string WideToAnsi(std::wstring_view text) {
    return FromWide(CP_ACP, text);
}

std::string WideToUtf8(std::wstring_view text) {
    return FromWide(CP_UTF8, text);
}
