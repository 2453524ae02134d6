#include "helpers/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CountChar, CountsExactMatchesOfOneCharacter) {
    struct Case {
        const char* ch;
        const char* text;
        std::int64_t expected;
    };
    const Case cases[] = {
        {",", "1:O5,2:L3,", 2},     {",", "", 0},   {",", ",,,", 3},   {"a", "aAaA", 2},
        {"\xE5", "L\xE5g \xE5", 2}, {"", "abc", 0}, {",,", "a,,b", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.ch + "' in '" + c.text + "'");
        EXPECT_EQ(CountChar(c.ch, c.text), c.expected);
    }
}

TEST(GetField, NumbersFieldsFromOneAndEachSeparatorEndsOne) {
    struct Case {
        const char* text;
        std::int64_t index;
        char separator;
        const char* expected;
    };
    const Case cases[] = {
        {"a,b,", 1, ',', "a"}, {"a,b,", 2, ',', "b"},  {"a,b,", 3, ',', ""},
        {"a,b,", 4, ',', ""},  {"a,b,c", 3, ',', "c"}, {"a", 1, ',', "a"},
        {"a", 2, ',', ""},     {"", 1, ',', ""},       {",x", 1, ',', ""},
        {",x", 2, ',', "x"},   {"1:2:X", 2, ':', "2"}, {"a;b", 2, ',', ""},
        {"a,b", 0, ',', ""},   {"a,b", -1, ',', ""},   {"a,b", INT64_MAX, ',', ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' field " + std::to_string(c.index));
        EXPECT_EQ(GetField(c.text, c.index, c.separator), c.expected);
    }
}

TEST(ExeFolderFromPath, KeepsTheFolderWithItsBackslash) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Tools\\console.exe", "C:\\Tools\\"},
        {"C:\\a.exe", "C:\\"},
        {"console.exe", ""},
        {"", ""},
        // The last four characters (the extension) are never searched.
        {"C:\\x\\\\exe", "C:\\x\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExeFolderFromPath<char>(c.path), c.expected);
        const std::string narrow(c.path);
        const std::wstring wide(narrow.begin(), narrow.end());
        const std::string expected(c.expected);
        EXPECT_EQ(ExeFolderFromPath<wchar_t>(wide), std::wstring(expected.begin(), expected.end()));
    }
}

} // namespace
