// The line every call of the host forms in place must read exactly as the
// same members formed by the general path: numbers, pointers and texts, in
// the buffer and once the line has outgrown it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "spy/record/JsonLine.h"
#include "spy/record/LineBuffer.h"
#include "spy/record/TraceValues.h"

namespace {

// Each signed value goes through LineBuffer::Add and must equal std::to_string; the list sits on
// digit-count boundaries (9/10, 99/100, 100/101) and at both int64 ends, where the minimum has no
// positive counterpart in the same type.
TEST(SpyRecordLineBuffer, NumbersAsTheRuntimeWritesThem) {
    const std::int64_t values[] = {0,
                                   7,
                                   9,
                                   10,
                                   99,
                                   100,
                                   101,
                                   -1,
                                   -10,
                                   -99,
                                   -100,
                                   1234567,
                                   999999999999,
                                   std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
    for (const std::int64_t value : values) {
        LineBuffer line;
        line.Add(value);
        EXPECT_EQ(line.View(), std::to_string(value)) << value;
    }
    // The unsigned path covers 4294967296, one past the 32-bit range, and the uint64 maximum,
    // which the signed path cannot reach.
    const std::uint64_t unsignedValues[] = {0, 5, 42, 4294967296u,
                                            std::numeric_limits<std::uint64_t>::max()};
    for (const std::uint64_t value : unsignedValues) {
        LineBuffer line;
        line.AddUnsigned(value);
        EXPECT_EQ(line.View(), std::to_string(value)) << value;
    }
}

// AddHex must agree both with the literal and with HexValue: digits zero-pads up to that width, a
// longer value keeps all its digits (0x123456789 at width 8 gives nine), width 0 pads nothing, and
// zero is 0x0 at any width.
TEST(SpyRecordLineBuffer, PointersAsTheTraceWritesThem) {
    struct Case {
        std::uint64_t value;
        int digits;
        std::string expected;
    } cases[] = {
        {0, 16, "0x0"},
        {0x10, 16, "0x0000000000000010"},
        {0x34d968, 8, "0x0034d968"},
        {0xdeadbeef, 8, "0xdeadbeef"},
        {0x123456789, 8, "0x123456789"},
        {0xffffffffffffffffu, 16, "0xffffffffffffffff"},
        {0xabc, 0, "0xabc"},
    };
    for (const Case& c : cases) {
        LineBuffer line;
        line.AddHex(c.value, c.digits);
        EXPECT_EQ(line.View(), c.expected) << c.expected;
        EXPECT_EQ(line.View(), HexValue(c.value, c.digits)) << c.expected;
    }
}

TEST(SpyRecordLineBuffer, TextsEscapedAsTheGeneralPathDoes) {
    // A lone high surrogate, used where a text ends on the first half of a pair that never comes.
    const std::u16string high(1, char16_t(0xD800));
    struct Case {
        const char* name;
        std::u16string units;
        // The limit counts UTF-16 units, and a pair is kept whole or dropped: with limit 3, "ab"
        // plus the pair would need four units, and with limit 4 the pair fits and only the
        // trailing c is cut.
        std::size_t limit;
    } cases[] = {
        {"plain", u"Inloggad", kTextLimit},
        {"empty", u"", kTextLimit},
        {"quote after plain", u"ab\"cd", kTextLimit},
        {"control first", u"\x01x", kTextLimit},
        {"latin", u"V\u00e4xel 12,50", kTextLimit},
        {"pair after plain", u"kr \U0001F4B0 x", kTextLimit},
        {"lone high at the end", u"abc" + high, kTextLimit},
        {"cut inside plain", u"abcdefgh", 3},
        {"cut at a pair", u"ab\U0001F4B0", 3},
        {"cut after a pair", u"ab\U0001F4B0c", 4},
        {"longer than the buffer", std::u16string(1500, u'q') + u"\"\u00e4", kTextLimit},
        {"beyond the limit", std::u16string(kTextLimit + 20, u'z'), kTextLimit},
    };
    // Each expected line is built by AppendJsonEscaped into a std::string after the same prefix,
    // so the two escapers must match for quotes, controls, non-ASCII, surrogates and cuts.
    for (const Case& c : cases) {
        std::string expected = "{\"text\":\"";
        AppendJsonEscaped(expected, c.units, c.limit);
        LineBuffer line;
        line.Add("{\"text\":\"").AddEscaped(c.units, c.limit);
        EXPECT_EQ(line.View(), expected) << c.name;
    }
}

// A line that outgrows the buffer in any of its pieces goes on whole: the
// pieces before, the piece that did not fit and those after.
TEST(SpyRecordLineBuffer, OutgrowingTheBufferKeepsEveryPiece) {
    const std::string piece = "{\"ev\":\"call\",\"seq\":";
    // Start lengths from 0 to 2000 move the point where the line first outgrows the buffer to
    // different pieces, so the switch is hit from Add, AddHex and AddEscaped alike.
    for (const std::size_t first : {std::size_t{0}, std::size_t{500}, std::size_t{511},
                                    std::size_t{512}, std::size_t{2000}}) {
        LineBuffer line;
        std::string expected(first, 'a');
        line.Add(std::string_view(expected));
        for (int i = 0; i < 40; ++i) {
            line.Add(piece).Add(std::int64_t{i}).Add(",\"t\":").AddHex(0x1234, 8);
            line.AddEscaped(u"ok\u00e4", kTextLimit);
            // For i = 3 one round adds {"ev":"call","seq":3,"t":0x00001234 then ok and the two
            // UTF-8 bytes of the escaped ä; forty rounds make the line grow well past the start.
            expected += piece + std::to_string(i) + ",\"t\":0x00001234ok\xc3\xa4";
        }
        EXPECT_EQ(line.View(), expected) << first;
        // Size must report the whole line as well, not only the bytes View shows.
        EXPECT_EQ(line.Size(), expected.size()) << first;
    }
}

} // namespace
