/*
 * Finds the traces folder in an INI text. The text is split at line feeds, each line is trimmed of
 * blanks, carriage returns and a byte-order mark, and comment and section lines are skipped. The
 * first key=value line whose key is traces in any ASCII case gives its trimmed value, unquoted
 * when it is wrapped in double quotes. Section headers are skipped but not tracked, so such a line
 * counts under any section.
 */
#include "spy/record/Settings.h"

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == 0xFEFF;
}

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsTracesKey(std::u16string_view key) {
    constexpr std::u16string_view kKey = u"traces";
    if (key.size() != kKey.size()) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Only ASCII capitals are folded, by adding 32 (u'T' gives u't').
        const char16_t c = key[i] >= u'A' && key[i] <= u'Z' ? key[i] + 32 : key[i];
        if (c != kKey[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::u16string TracesSetting(std::u16string_view iniText) {
    while (!iniText.empty()) {
        const std::size_t end = iniText.find(u'\n');
        const std::u16string_view line = Trim(iniText.substr(0, end));
        // On the last line, which has no line feed, the whole rest is consumed, and that ends the
        // loop.
        iniText.remove_prefix(end == std::u16string_view::npos ? iniText.size() : end + 1);
        if (line.empty() || line[0] == u';' || line[0] == u'#' || line[0] == u'[') {
            continue;
        }
        const std::size_t equals = line.find(u'=');
        if (equals != std::u16string_view::npos && IsTracesKey(Trim(line.substr(0, equals)))) {
            std::u16string_view value = Trim(line.substr(equals + 1));
            // A path with blanks may be quoted.
            if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::u16string(value);
        }
    }
    return {};
}
