/*
 * Builds error-box text, an ASCII lower-casing helper and the program title from plain strings.
 */
#include "helpers/ErrorText.h"

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    // Compared as unsigned bytes, '!' and ')' come before '.', so "Done!" stays as it is while
    // "Done" becomes "Done.".
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') {
        text += '.';
    }
    return text;
}

std::string AsciiLowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string ProgramTitle(std::string_view exePath, LowerCaseFn lower) {
    std::string_view name = exePath;
    const std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // "C:\\App\\CONSOLE.EXE" gives "CONSOLE" here, and the return then makes it "Console".
    name = name.substr(0, name.find('.'));
    if (name.empty()) {
        return {};
    }
    return name.front() + lower(name.substr(1));
}
