/*
 * Checks small text helpers for messages and titles. ErrorBoxText adds a full stop only after a
 * last character that comes after '.' in code order, so '/', digits, letters and a high byte such
 * as 0xE5 get one, while '!', ')', '-', blank and '.' do not. ProgramTitle takes the file name
 * after the last '\' or '/', cuts it at its first dot, keeps the first character and lowers the
 * rest.
 */
#include "helpers/ErrorText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorBoxText, AddsAFullStopAfterCharactersBeyondIt) {
    struct Case {
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Failed", "Failed."},
        {"Code 0", "Code 0."},
        {"Done.", "Done."},
        {"Stop!", "Stop!"},
        {"(see log)", "(see log)"},
        {"trailing ", "trailing "},
        {"a-", "a-"},  // '-' comes just before '.'
        {"a/", "a/."}, // '/' just after
        {"Tom \xE5", "Tom \xE5."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorBoxText(c.message), c.expected);
    }
}

TEST(AsciiLowerCase, MapsAsciiLettersOnly) {
    // '@' and '[' sit just before 'A' and just after 'Z', and 0xC5 is outside ASCII, so only the
    // three letters change.
    EXPECT_EQ(AsciiLowerCase("AbZ@[09\xC5"), "abz@[09\xC5");
}

TEST(ProgramTitle, TakesTheFileNameUpToItsFirstDot) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // The "my" row shows the first character is kept as it is, not raised. The "x.y" row shows a
    // dot in a directory does not cut the name.
    const Case cases[] = {
        {"C:\\Tools\\DrvTest.exe", "Drvtest"},
        {"DrvTest.exe", "Drvtest"},
        {"my.tool.exe", "my"},
        {"C:\\x\\ABC", "Abc"},
        {"/opt/x/TOOL.EXE", "Tool"},
        {"C:\\x.y\\Name", "Name"},
        {"C:\\x/a\\BIG.exe", "Big"},
        {".exe", ""},
        {"C:\\x\\", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ProgramTitle(c.path), c.expected);
    }
}

TEST(ProgramTitle, LowersTheRestWithTheGivenFunction) {
    // Wraps its input in angle brackets, showing exactly which part was passed for lowering.
    const LowerCaseFn shout = [](std::string_view text) { return "<" + std::string(text) + ">"; };
    // Only "NGEST" reaches the function, and the first byte 0xC5 is copied untouched.
    EXPECT_EQ(ProgramTitle("C:\\\xC5NGEST.exe", shout), "\xC5<NGEST>");
}

} // namespace
