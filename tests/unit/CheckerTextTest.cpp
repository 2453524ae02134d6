/*
 * Checks the text helpers against tables of inputs and expected bytes. XmlText and XmlAttribute
 * escape markup and replace what XML cannot hold with U+FFFD. PrintableDriverText turns UTF-16
 * driver text into one escaped UTF-8 line and cuts it at a limit. GroupedNumber writes integers in
 * blank-separated groups of three. Both sides of each comparison go through Hex, so a failure
 * prints control and non-ASCII bytes as readable escapes.
 */
#include "contract/DriverText.h"
#include "contract/Xml.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// Keeps printable ASCII (0x20 to 0x7E) as it is and writes every other byte as \x and two
// uppercase hex digits. For example, 0xC3 gives b >> 4 = 12, which is 'C', and b & 0xF = 3, so the
// output is "\xC3".
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += b >= 0x20 && b < 0x7F ? std::string(1, static_cast<char>(b))
                                     : std::string("\\x") + kDigits[b >> 4] + kDigits[b & 0xF];
    }
    return out;
}

// The three-byte UTF-8 form of U+FFFD, pasted by string-literal concatenation into the expected
// values.
#define FFFD "\xEF\xBF\xBD"

// The table shows the split between the two functions. Both escape <, & and >, and only the
// attribute form also escapes quotes and tab, LF and CR, as numeric references. DEL and C1
// controls pass through. Malformed UTF-8 is replaced per maximal valid prefix. A truncated
// "\xE2\x82" is one replacement, while "\xC0\xAF" is two, because 0xC0 can never start a sequence.
TEST(XmlEscaping, EscapesMarkupAndReplacesWhatXmlCannotHold) {
    struct Case {
        std::string_view input;
        std::string_view text;      // XmlText
        std::string_view attribute; // XmlAttribute
    };
    // The "&amp;" row shows that input is escaped again and never treated as already escaped. The
    // "\xF0\x9F\x98<" row shows that a truncated sequence stops before the '<' that follows, which
    // is still escaped.
    const Case cases[] = {
        {"Inloggad", "Inloggad", "Inloggad"},
        {"", "", ""},
        {"a<b&c>d]]>", "a&lt;b&amp;c&gt;d]]&gt;", "a&lt;b&amp;c&gt;d]]&gt;"},
        {"\"'", "\"'", "&quot;&apos;"},
        {"\t\n\r", "\t\n\r", "&#9;&#10;&#13;"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
        // Well-formed UTF-8 up to the largest code point stays.
        {"\xC3\xA5 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xC3\xA5 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xC3\xA5 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        // C1 controls and U+FFFD itself are characters XML allows.
        {"\xC2\x85\xEF\xBF\xBD", "\xC2\x85" FFFD, "\xC2\x85" FFFD},
        // Code points XML 1.0 forbids.
        {"a\0b"sv, "a" FFFD "b", "a" FFFD "b"},
        {"\x01\x1B\x7F", FFFD FFFD "\x7F", FFFD FFFD "\x7F"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", FFFD FFFD, FFFD FFFD},
        // Malformed UTF-8: one replacement per longest valid start.
        {"\x80", FFFD, FFFD},
        {"\xBF\x80", FFFD FFFD, FFFD FFFD},
        {"\xC0\xAF", FFFD FFFD, FFFD FFFD},                             // overlong "/"
        {"\xC1\xBF", FFFD FFFD, FFFD FFFD},                             // overlong
        {"\xE0\x80\xAF", FFFD FFFD FFFD, FFFD FFFD FFFD},               // overlong
        {"\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD}, // overlong
        {"\xED\xA0\x80", FFFD FFFD FFFD, FFFD FFFD FFFD},               // U+D800 encoded
        {"\xED\xBF\xBF", FFFD FFFD FFFD, FFFD FFFD FFFD},               // U+DFFF encoded
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD}, // U+110000
        {"\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},
        {"\xFE\xFF", FFFD FFFD, FFFD FFFD},
        {"\xE2\x82", FFFD, FFFD},                    // truncated at the end
        {"\xF0\x9F\x98<", FFFD "&lt;", FFFD "&lt;"}, // truncated before markup
        {"\xE2\x82\xE2\x82\xAC", FFFD "\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},
        {"\xC3", FFFD, FFFD},
        {"\xC3\xC3\xA5", FFFD "\xC3\xA5", FFFD "\xC3\xA5"},
    };
    for (const Case& c : cases) {
        // Tags every failure with the input's hex form, so the failing row can be found in the
        // table.
        SCOPED_TRACE(Hex(c.input));
        EXPECT_EQ(Hex(XmlText(c.input)), Hex(c.text));
        EXPECT_EQ(Hex(XmlAttribute(c.input)), Hex(c.attribute));
    }
}

TEST(PrintableDriverText, MakesOneReadableLineOfUtf8) {
    struct Case {
        std::u16string_view text;
        std::size_t maxUnits;
        std::string_view expected;
    };
    const Case cases[] = {
        {u"Inloggad", 200, "Inloggad"},
        {u"", 200, ""},
        {u"Sm\u00E5 \u00F6re \u20AC", 200, "Sm\xC3\xA5 \xC3\xB6re \xE2\x82\xAC"},
        {u"C:\\x\\", 200, "C:\\\\x\\\\"},
        {u"a\0b"sv, 200, "a\\x00b"},
        {u"\x01\x1B\r\n\t\x1F", 200, "\\x01\\x1B\\x0D\\x0A\\x09\\x1F"},
        {u"\x7F\x80\x85\x9F\xA0", 200, "\\x7F\\x80\\x85\\x9F\xC2\xA0"},
        {u"<&>\"'", 200, "<&>\"'"},
        {u"\xFFFE\xFFFF", 200, "\xEF\xBF\xBE\xEF\xBF\xBF"},
        {u"a\u2028b\u2029", 200, "a\\u2028b\\u2029"},
        // A pair is one character; a half alone is shown as its number.
        {u"\xD83D\xDE00", 200, "\xF0\x9F\x98\x80"},
        {u"\xDBFF\xDFFF", 200, "\xF4\x8F\xBF\xBF"},
        {u"x\xD800", 200, "x\\uD800"},
        {u"\xD800x", 200, "\\uD800x"},
        {u"\xDC00", 200, "\\uDC00"},
        {u"\xDE00\xD83D", 200, "\\uDE00\\uD83D"},
        {u"\xD800\xD800\xDC00", 200, "\\uD800\xF0\x90\x80\x80"},
        // Cut after maxUnits code units, counting all of them in the suffix.
        {u"abc", 3, "abc"},
        {u"abcd", 3, "abc ... (4 characters in all)"},
        {u"a", 0, " ... (1 character in all)"},
        {u"\\\\\\\\", 2, "\\\\\\\\ ... (4 characters in all)"},
        {u"ab\xD83D\xDE00", 3, "ab ... (4 characters in all)"},
        {u"ab\xD83D\xDE00", 4, "ab\xF0\x9F\x98\x80"},
        {u"ab\xD800x", 3, "ab\\uD800 ... (4 characters in all)"},
        {u"ab\xDC00x", 3, "ab\\uDC00 ... (4 characters in all)"},
    };
    for (const Case& c : cases) {
        // Identifies the case by length, first code unit and limit, since the UTF-16 text itself
        // is not put into the message.
        SCOPED_TRACE(testing::Message() << "unit 0 of " << c.text.size() << ": "
                                        << (c.text.empty() ? 0 : int(c.text[0])) << ", max "
                                        << c.maxUnits << ", expected " << Hex(c.expected));
        EXPECT_EQ(Hex(PrintableDriverText(c.text, c.maxUnits)), Hex(c.expected));
    }
}

// No limit is passed, so the default applies. The expectation shows the default is 200 units, each
// U+0001 escaping to the four bytes \x01.
TEST(PrintableDriverText, AHugeTextIsCutToTheDefaultLength) {
    // 1'048'576 is 2^20 units, so the suffix also exercises GroupedNumber with three groups.
    const std::u16string huge(1'048'576, u'\x01');
    const std::string printable = PrintableDriverText(huge);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        expected += "\\x01";
    }
    EXPECT_EQ(printable, expected + " ... (1 048 576 characters in all)");
}

// The LLONG_MIN row checks a value whose magnitude does not fit in long long, and the minus sign
// stays outside the groups.
TEST(GroupedNumber, PutsABlankBetweenGroupsOfThree) {
    struct Case {
        long long value;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1 000"},
        {10000, "10 000"},
        {123456, "123 456"},
        {1234567, "1 234 567"},
        {-1, "-1"},
        {-999, "-999"},
        {-1000, "-1 000"},
        {-1234567, "-1 234 567"},
        {LLONG_MAX, "9 223 372 036 854 775 807"},
        {LLONG_MIN, "-9 223 372 036 854 775 808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GroupedNumber(c.value), c.expected) << c.value;
    }
}

} // namespace
