// How the stand-in writes one trace line: JSON that any reader takes, texts
// from the other side made valid UTF-8 and cut where the format says.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "spy/record/JsonLine.h"
#include "spy/record/TraceValues.h"

namespace {

TEST(SpyRecordLine, TextsBecomeValidJsonStrings) {
    struct Case {
        const char* name;
        std::u16string units;
        std::string expected;
    } cases[] = {
        {"plain", u"155,00 kr", "155,00 kr"},
        {"quote and backslash", u"a\"b\\c", "a\\\"b\\\\c"},
        {"controls", std::u16string(u"\r\n\t\x01\x7f", 5), "\\r\\n\\t\\u0001\\u007f"},
        {"zero inside", std::u16string(u"a\0b", 3), "a\\u0000b"},
        {"latin", u"V\u00e4xel", "V\xc3\xa4xel"},
        {"pair", u"\U0001F4B0", "\xf0\x9f\x92\xb0"},
        {"lone high", std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},
        {"lone low", std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
        {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
         "\xef\xbf\xbd\xef\xbf\xbd"},
        {"line separator", u"a\u2028b", "a\\u2028b"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendJsonEscaped(out, c.units, kTextLimit);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(SpyRecordLine, LongTextIsCutAtTheLimitAndSaysHowLong) {
    const std::u16string longText(kTextLimit + 10, u'x');
    // JsonLine puts the "ev" member first; Text writes only the first kTextLimit units and then a
    // "cut" member giving the full length, here kTextLimit + 10.
    const std::string line = JsonLine("callbacks").Text("first", longText).Finish();
    EXPECT_EQ(line, "{\"ev\":\"callbacks\",\"first\":\"" + std::string(kTextLimit, 'x') +
                        "\",\"cut\":" + std::to_string(kTextLimit + 10) + "}\r\n");
    // A cut never splits a pair: the pair goes whole or not at all.
    std::u16string pairAtLimit(kTextLimit - 1, u'y');
    // The pair would bring the length to kTextLimit + 1 units, one past the limit, so it is
    // dropped and only the y's remain.
    pairAtLimit += u"\U0001F4B0";
    std::string out;
    AppendJsonEscaped(out, pairAtLimit, kTextLimit);
    EXPECT_EQ(out, std::string(kTextLimit - 1, 'y'));
    // A text of exactly kTextLimit units is whole, so no "cut" member is added.
    const std::string exact = JsonLine("x").Text("t", std::u16string(kTextLimit, u'z')).Finish();
    EXPECT_EQ(exact.find("\"cut\""), std::string::npos);
}

// JsonObject yields a bare object with no line end, {} when empty; JsonLine keeps members in call
// order after "ev" and ends the line with CRLF.
TEST(SpyRecordLine, MembersInOrderEndedByCrLf) {
    const std::string args =
        JsonObject().String("first", "*").Number("firstLength", 4).Null("second").Finish();
    EXPECT_EQ(args, "{\"first\":\"*\",\"firstLength\":4,\"second\":null}");
    EXPECT_EQ(JsonObject().Finish(), "{}");
    // Raw inserts the args object unquoted, Unsigned writes 4294967295 without a sign, and a
    // negative Number keeps its minus.
    EXPECT_EQ(JsonLine("call")
                  .Number("seq", 7)
                  .Number("t", -1)
                  .Unsigned("tid", 4294967295u)
                  .Bool("ok", false)
                  .Raw("args", args)
                  .String("fn", "PelvarFree")
                  .Finish(),
              "{\"ev\":\"call\",\"seq\":7,\"t\":-1,\"tid\":4294967295,\"ok\":false,\"args\":" +
                  args + ",\"fn\":\"PelvarFree\"}\r\n");
}

// AmountText reads the integer as ten-thousandths and always writes four decimals: 1000000 gives
// 100.0000, -5 gives -0.0005 with the sign kept though the whole part is zero, and the int64
// minimum comes out without overflow.
TEST(SpyRecordLine, AmountsAndBytes) {
    struct Case {
        std::int64_t amount;
        const char* text;
    } amounts[] = {
        {1000000, "100.0000"},
        {0, "0.0000"},
        {5, "0.0005"},
        {-5, "-0.0005"},
        {-1234567, "-123.4567"},
        {std::numeric_limits<std::int64_t>::max(), "922337203685477.5807"},
        {std::numeric_limits<std::int64_t>::min(), "-922337203685477.5808"},
    };
    for (const Case& c : amounts) {
        EXPECT_EQ(AmountText(c.amount), c.text) << c.amount;
    }
    // TrailingBytesHex writes the eight bytes lowest first, two digits each, so 0x1122334455667788
    // reads 8877665544332211 and zero gives sixteen zeros.
    EXPECT_EQ(TrailingBytesHex(0), "0000000000000000");
    EXPECT_EQ(TrailingBytesHex(0x1122334455667788ull), "8877665544332211");
    EXPECT_EQ(HexValue(0), "0x0");
    // A null pointer reads the same at either width.
    EXPECT_EQ(HexValue(0, 16), "0x0");
    // With a width the digits are zero-padded to it: 0x27f at width 4 gives 0x027f, and 0x1a2b at
    // 16 gets twelve leading zeros.
    EXPECT_EQ(HexValue(0x27f, 4), "0x027f");
    EXPECT_EQ(HexValue(0xc0000005u, 8), "0xc0000005");
    EXPECT_EQ(HexValue(0x1a2b, 16), "0x0000000000001a2b");
}

} // namespace
