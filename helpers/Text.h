#pragma once
// Portable: no Windows header may be included here.
// Texts are 8-bit strings in the system's code page, fields indexed from 1.
#include <cstdint>
#include <string>
#include <string_view>

// Number of characters of text equal to ch (a one-character text; an empty or
// longer ch equals no character and counts nothing).
std::int64_t CountChar(std::string_view ch, std::string_view text);

// Field number index (from 1) of text split at separator; empty when index is
// below 1 or beyond the last field.
std::string GetField(std::string_view text, std::int64_t index, char separator);

// The folder part of a program path, with its trailing backslash: the search
// for the backslash starts four characters before the end, so the extension
// and its dot are never searched. No backslash: an empty text.
template <class CharT>
std::basic_string<CharT> ExeFolderFromPath(std::basic_string_view<CharT> path) {
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(path.size()) - 5; i >= 0; --i) {
        if (path[static_cast<std::size_t>(i)] == CharT('\\')) {
            return std::basic_string<CharT>(path.substr(0, static_cast<std::size_t>(i) + 1));
        }
    }
    return {};
}
