/*
 * Pins down WideString and BstrView as length-prefixed strings that keep embedded zeros and treat
 * null as empty. It also checks Out() as handing over an emptied slot for the driver to fill, and
 * WideToAnsi as converting by explicit length in the system code page.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "driver/WideString.h"

namespace {

using namespace std::string_view_literals;

TEST(WideString, LengthComesFromThePrefixNotTheFirstZero) {
    WideString text(L"a\0b"sv);
    EXPECT_EQ(3u, text.Length());
    EXPECT_EQ(L"a\0b"sv, text.View());
    EXPECT_EQ(L"a\0b"sv, BstrView(text.Get()));
}

TEST(WideString, NullIsEmpty) {
    WideString none;
    EXPECT_TRUE(none.View().empty());
    EXPECT_TRUE(BstrView(nullptr).empty());
}

TEST(WideString, OutEmptiesAndAdoptsWhatTheDriverStores) {
    WideString text(L"old"sv);
    BSTR* out = text.Out();
    EXPECT_EQ(nullptr, *out);
    *out = SysAllocString(L"from the driver");
    EXPECT_EQ(L"from the driver"sv, text.View());
}

TEST(WideToAnsi, ConvertsByExplicitLength) {
    struct Case {
        std::wstring_view wide;
        std::string_view ansi;
    } const cases[] = {
        {L""sv, ""sv},
        {L"12,50"sv, "12,50"sv},
        {L"a\0b"sv, "a\0b"sv},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ansi, WideToAnsi(c.wide));
    }
}

TEST(WideToAnsi, UsesTheSystemCodePage) {
    // The expected bytes hold only for code page 1252, where é is the single byte E9 and a
    // character outside the page becomes ?.
    if (GetACP() != 1252) {
        GTEST_SKIP() << "code page " << GetACP();
    }
    EXPECT_EQ("\xE9", WideToAnsi(L"\u00E9"sv));
    EXPECT_EQ("?", WideToAnsi(L"\u4E00"sv));
}

} // namespace
