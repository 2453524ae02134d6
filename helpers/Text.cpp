/*
 * Counts one character in a text and cuts a numbered field out of a separated text.
 */
#include "helpers/Text.h"

std::int64_t CountChar(std::string_view ch, std::string_view text) {
    // A text of another length than one equals no single character.
    if (ch.size() != 1) {
        return 0;
    }
    std::int64_t count = 0;
    for (char c : text) {
        if (c == ch[0]) {
            ++count;
        }
    }
    return count;
}

std::string GetField(std::string_view text, std::int64_t index, char separator) {
    if (index < 1) {
        return {};
    }
    std::size_t start = 0;
    // Skips index minus one separators: for "a;b;c" with index 2, start moves past the ';' at 1 to
    // 2, the next ';' is at 3, and the field is "b".
    for (std::int64_t field = 1; field < index; ++field) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            return {};
        }
        start = end + 1;
    }
    const std::size_t end = text.find(separator, start);
    // The last field has no separator after it, so npos as the count takes the rest of the text.
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}
