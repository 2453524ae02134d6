#include "checker/core/CommandLine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// How Windows programs split the arguments after the program name (the
// rules CommandLineToArgvW and the C runtimes since 2008 share): blanks and
// tabs separate outside quotes; 2n backslashes before a quote give n and the
// quote opens or closes; 2n+1 give n and a literal quote; backslashes before
// anything else are literal; "" inside quotes is a literal quote.
template <class CharT>
std::vector<std::basic_string<CharT>> SplitArguments(std::basic_string_view<CharT> line) {
    std::vector<std::basic_string<CharT>> args;
    std::size_t i = 0;
    const auto blank = [&](std::size_t at) {
        return line[at] == CharT(' ') || line[at] == CharT('\t');
    };
    for (;;) {
        while (i < line.size() && blank(i)) {
            ++i;
        }
        if (i == line.size()) {
            return args;
        }
        std::basic_string<CharT> arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            if (line[i] == CharT('\\')) {
                std::size_t backslashes = 0;
                while (i < line.size() && line[i] == CharT('\\')) {
                    ++backslashes;
                    ++i;
                }
                if (i < line.size() && line[i] == CharT('"')) {
                    arg.append(backslashes / 2, CharT('\\'));
                    if (backslashes % 2 == 1) {
                        arg += CharT('"');
                        ++i;
                    }
                } else {
                    arg.append(backslashes, CharT('\\'));
                }
            } else if (line[i] == CharT('"')) {
                if (quoted && i + 1 < line.size() && line[i + 1] == CharT('"')) {
                    arg += CharT('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
}

// Arguments a parent may pass: paths with blanks and trailing backslashes,
// quotes, backslash runs before quotes, empty ones, characters beyond ASCII.
const std::wstring_view kTrickyArguments[] = {
    L"",
    L"plain",
    L"--timeout-ms=1500",
    L"two words",
    L" leading and trailing ",
    L"tab\there",
    L"new\nline",
    L"vertical\vtab",
    L"\"",
    L"\"\"",
    L"say \"hi\"",
    L"a\\b",
    L"\\\\server\\share\\MurroTolvane.dll",
    L"C:\\Program Files\\",
    L"C:\\Program Files\\\\",
    L"ends\\",
    L"ends\\\\",
    L"\\\"",
    L"\\\\\"",
    L"a\\\\\\\"b c",
    L"\\",
    L"%PATH% ^& | < >",
    L"\u03A9-\u0108-\u65E5\u672C\\Murro Tolvane.dll",
};

std::string Narrow(std::wstring_view wide) {
    std::string narrow;
    for (wchar_t c : wide) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return narrow;
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string_view arg;
        std::string_view quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\\b\\", "a\\b\\"}, // no quotes: backslashes stay literal
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"v\vt", "\"v\vt\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
        const std::wstring wide(c.arg.begin(), c.arg.end());
        EXPECT_EQ(Narrow(QuoteArgument(std::wstring_view(wide))), c.quoted) << c.arg;
    }
}

template <class CharT>
std::basic_string<CharT> CommandLineOf(const std::vector<std::basic_string<CharT>>& args) {
    std::basic_string<CharT> line;
    for (const auto& arg : args) {
        line += CharT(' ');
        line += QuoteArgument(std::basic_string_view<CharT>(arg));
    }
    return line;
}

// All arguments on one line, so that each must also end where it should.
TEST(QuoteArgument, EveryArgumentComesBackFromTheSplitting) {
    std::vector<std::wstring> wide;
    std::vector<std::string> narrow;
    for (std::wstring_view arg : kTrickyArguments) {
        wide.emplace_back(arg);
        narrow.push_back(Narrow(arg));
    }
    EXPECT_EQ(SplitArguments<wchar_t>(CommandLineOf(wide)), wide);
    EXPECT_EQ(SplitArguments<char>(CommandLineOf(narrow)), narrow);
    for (const std::string& arg : narrow) {
        EXPECT_EQ(SplitArguments<char>(CommandLineOf(std::vector<std::string>{arg, "next"})),
                  (std::vector<std::string>{arg, "next"}))
            << arg;
    }
}

#ifdef _WIN32
struct LocalFreeDeleter {
    void operator()(LPWSTR* argv) const { LocalFree(argv); }
};

TEST(QuoteArgument, CommandLineToArgvWGivesEveryArgumentBack) {
    std::vector<std::wstring> args(std::begin(kTrickyArguments), std::end(kTrickyArguments));
    const std::wstring line = L"DrvCheck.exe" + CommandLineOf(args);
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalFreeDeleter> argv(CommandLineToArgvW(line.c_str(), &count));
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(std::wstring(argv.get()[i + 1]), args[i]) << "argument " << i;
    }
}
#endif

} // namespace
