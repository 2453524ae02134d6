/*
 * Unit tests for the text and hex helpers. Each test walks a table of cases and checks one
 * helper's result for every row, with a trace naming the input so a failing row can be identified.
 */
#include "helpers/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "helpers/Hex.h"

namespace {

// The character is passed as a string. Matching is case-sensitive ("a" in "aAaA" gives 2), a high
// byte such as \xE5 counts as one character, and an empty or two-character needle counts zero.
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

// Fields are numbered from 1. A trailing separator leaves an empty last field, and index 0,
// negative indices, indices past the end and INT64_MAX all yield an empty string.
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
    // Each path is checked in both character widths. The wide form copies each byte into a
    // wchar_t, which holds for these ASCII paths.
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

// Values are zero-padded to the digit count, and only the lowest digits are kept when the value is
// longer, so 0x1234567 with 4 digits gives "4567".
TEST(HexDigits, PadsCutsAndSpellsAsAsked) {
    struct Case {
        std::uint64_t value;
        int digits;
        bool upper;
        const char* text;
    };
    const Case cases[] = {
        {0xC0000005, 8, false, "c0000005"}, {0xC0000005, 8, true, "C0000005"},
        {0x27F, 4, false, "027f"},          {0x1234567, 4, false, "4567"},
        {0, 16, false, "0000000000000000"}, {0x00007FF6A1B2C3D4ull, 16, false, "00007ff6a1b2c3d4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HexDigits(c.value, c.digits, c.upper), c.text) << c.text;
        // WriteHexDigits takes no case flag, so it is compared only with the lowercase rows. Its
        // returned pointer marks where the written digits end.
        if (!c.upper) {
            char buffer[32] = {};
            const char* end = WriteHexDigits(buffer, c.value, c.digits);
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(end - buffer)), c.text)
                << c.text;
        }
    }
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Each byte becomes two lowercase digits in order, so four bytes give eight characters.
    EXPECT_EQ(HexBytes(bytes, sizeof bytes), "000fa5ff");
}
