#include "checker/core/CommandLine.h"

template <class CharT> std::basic_string<CharT> QuoteArgument(std::basic_string_view<CharT> arg) {
    // Only blank and tab separate arguments, but a line feed or vertical tab
    // unquoted is at the mercy of whatever else reads the line.
    static constexpr CharT kNeedQuotes[] = {' ', '\t', '\n', '\v', '"'};
    using View = std::basic_string_view<CharT>;
    if (!arg.empty() &&
        arg.find_first_of(View(kNeedQuotes, std::size(kNeedQuotes))) == View::npos) {
        return std::basic_string<CharT>(arg);
    }
    std::basic_string<CharT> out;
    out.reserve(arg.size() + 2);
    out += CharT('"');
    // Backslashes are literal unless a quote follows them: then they pair up
    // to halve, so before a quote (ours or the closing one) they are doubled.
    std::size_t backslashes = 0;
    for (CharT c : arg) {
        if (c == CharT('\\')) {
            ++backslashes;
            continue;
        }
        if (c == CharT('"')) {
            out.append(2 * backslashes + 1, CharT('\\'));
        } else {
            out.append(backslashes, CharT('\\'));
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, CharT('\\'));
    out += CharT('"');
    return out;
}

template std::basic_string<char> QuoteArgument(std::basic_string_view<char>);
template std::basic_string<wchar_t> QuoteArgument(std::basic_string_view<wchar_t>);
