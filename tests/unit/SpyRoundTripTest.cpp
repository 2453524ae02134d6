// The report reads what the record library writes: a trace formed by the
// stand-in's own line writer and tallies, read back member by member.
#include "spy/record/CallbackTally.h"
#include "spy/record/JsonLine.h"
#include "spy/record/TraceValues.h"
#include "spy/report/Checks.h"
#include "spy/report/Trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SpyRoundTrip, WhatTheRecordLibraryWritesTheReportReads) {
    // Only the format line is written by hand. Every other line comes from JsonLine and the
    // tallies, so any mismatch between writing and reading fails here.
    std::string text = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n";
    // The program path holds backslashes and double quotes, and must come back unchanged through
    // escaping and reading. The large created number must keep every digit as an integer.
    text += JsonLine("header")
                .Number("t", 0)
                .String("program", "C:\\Kassa\\Pos \"1\".exe")
                .Unsigned("pid", 4711)
                .String("start", "2026-12-17T09:00:00Z")
                .Number("bits", 64)
                .String("system", "10.0.19045")
                .String("decimal", ",")
                .String("spy", "1.0.0")
                .Number("created", 134103347990000000)
                .Finish();
    text += JsonLine("load").Number("t", 0).Finish();
    // fileVersion and productVersion are written as null; the reader gives an empty string for
    // them.
    text += JsonLine("vendor")
                .Number("t", 10)
                .String("path", "C:\\Kassa\\MurroTolvane.vendor.dll")
                .Number("size", 123456)
                .String("sha256", std::string(64, 'a'))
                .Null("fileVersion")
                .Null("productVersion")
                .Number("bits", 64)
                .Number("loadMs", 12)
                .Finish();
    text += JsonLine("watch").Bool("releases", true).Bool("order", true).Finish();
    // The args object is spliced in raw. The reader expects AmountText(1000000) to give
    // "100.0000", so the amount is in ten-thousandths. TrailingBytesHex(0x0100000000000000) is
    // expected to give "0000000000000001", so the bytes are listed lowest first.
    text += JsonLine("call")
                .Number("seq", 1)
                .Number("t", 100)
                .Number("tid", 9)
                .String("fn", "PelvarFinishPayment")
                .Raw("args", JsonObject()
                                 .Number("amount", 1000000)
                                 .String("amountText", AmountText(1000000))
                                 .String("trailing", TrailingBytesHex(0x0100000000000000ull))
                                 .Finish())
                .String("apartment", "sta")
                .Finish();
    // Two samples on thread 2222 in one interval become one callbacks line with count 2. The first
    // text has a character beyond the basic plane, to test UTF-16 to UTF-8 as the four bytes F0 9F
    // 98 80. The second sample sets afterFree. hostUs stays 120 for both, so maxHostUs is 120.
    CallbackTally tally;
    CallbackSample sample;
    sample.tid = 2222;
    sample.t = 150;
    sample.text = u"10,00 kr \U0001F600";
    sample.hostUs = 120;
    tally.Add(sample);
    sample.t = 160;
    sample.text = u"20,00 kr";
    sample.afterFree = true;
    tally.Add(sample);
    text += tally.TakeLines(200);
    text += JsonLine("return")
                .Number("seq", 1)
                .Number("t", 300)
                .Number("tid", 9)
                .String("fn", "PelvarFinishPayment")
                .Number("us", 200)
                .Finish();
    // A return for seq 2 with no matching call. Its string text is a lone high surrogate followed
    // by x, which must read back as the replacement character EF BF BD and then x.
    // HexValue(0x1000, 16) pads to 16 hex digits.
    text += JsonLine("return")
                .Number("seq", 2)
                .Number("t", 400)
                .Number("tid", 9)
                .String("fn", "PelvarGetOverallStatus")
                .Number("us", 5)
                .Raw("string", JsonObject()
                                   .String("ptr", HexValue(0x1000, 16))
                                   .Number("length", 2)
                                   .Text("text", u"\xD800x")
                                   .Bool("proper", true)
                                   .Number("heldBy", 1)
                                   .Finish())
                .Raw("fpu", JsonObject()
                                .String("x87Before", HexValue(0x27f, 4))
                                .String("x87After", HexValue(0x37f, 4))
                                .String("mxcsrBefore", HexValue(0x1f80, 4))
                                .String("mxcsrAfter", HexValue(0x1f80, 4))
                                .Finish())
                .Finish();
    // The host unloads on thread 9 without freeing. The end line then records one unreleased
    // string and four dropped records.
    text += JsonLine("host-unload").Number("t", 500).Number("tid", 9).Bool("freed", false).Finish();
    text += JsonLine("end")
                .Number("t", 600)
                .Bool("freed", false)
                .Bool("loaded", true)
                .Number("calls", 2)
                .Number("unreleased", 1)
                .Number("dropped", 4)
                .Finish();

    Trace trace;
    const TraceReading reading = AppendTracePart(trace, text);
    ASSERT_TRUE(reading.ok) << reading.error;
    // The message after << is built only when the expectation fails, so front() is called only on
    // a list that is not empty.
    EXPECT_TRUE(trace.damaged.empty()) << trace.damaged.front().why;
    EXPECT_EQ(trace.header.program, "C:\\Kassa\\Pos \"1\".exe");
    EXPECT_EQ(trace.header.created, 134103347990000000);
    ASSERT_TRUE(trace.vendor);
    EXPECT_EQ(trace.vendor->size, 123456);
    EXPECT_EQ(trace.vendor->sha256, std::string(64, 'a'));
    EXPECT_EQ(trace.vendor->fileVersion, "");

    // Counts one matched event of each of six kinds: watch, call, callbacks, the seq 2 return,
    // host-unload and end. The seq 1 return is passed over because it carries no values.
    std::size_t kinds = 0;
    for (const TraceEvent& e : trace.events) {
        switch (e.kind) {
        case EventKind::Watch:
            EXPECT_TRUE(trace.RemarkOf(e).order);
            ++kinds;
            break;
        case EventKind::Call:
            EXPECT_EQ(trace.ArgsOf(e).amount, 1000000);
            EXPECT_EQ(trace.ArgsOf(e).amountText, "100.0000");
            EXPECT_EQ(trace.ArgsOf(e).trailing, "0000000000000001");
            ++kinds;
            break;
        case EventKind::Callbacks: {
            const CallbackCounts& counts = trace.TallyOf(e);
            EXPECT_EQ(e.tid, 2222);
            EXPECT_EQ(counts.count, 2);
            EXPECT_EQ(counts.first, "10,00 kr \xF0\x9F\x98\x80");
            EXPECT_EQ(counts.last, "20,00 kr");
            EXPECT_EQ(counts.afterFree, 1);
            EXPECT_EQ(counts.maxHostUs, 120);
            ++kinds;
            break;
        }
        case EventKind::Return:
            if (e.seq == 2) {
                const ReturnValues& values = trace.ValuesOf(e);
                ASSERT_TRUE(values.string);
                EXPECT_EQ(values.string->ptr, "0x0000000000001000");
                EXPECT_EQ(values.string->text, "\xEF\xBF\xBDx");
                EXPECT_EQ(values.string->heldBy, 1);
                ASSERT_TRUE(values.fpu);
                EXPECT_EQ(values.fpu->x87After, 0x37fu);
                ++kinds;
            }
            break;
        case EventKind::HostUnload:
            EXPECT_FALSE(trace.EndOf(e).freed);
            ++kinds;
            break;
        case EventKind::End:
            EXPECT_EQ(trace.EndOf(e).dropped, 4);
            EXPECT_EQ(trace.EndOf(e).unreleased, 1);
            ++kinds;
            break;
        default:
            break;
        }
    }
    // Six means each kind was found and read back. An event of the wrong kind would leave its
    // branch unvisited.
    EXPECT_EQ(kinds, 6u);

    // And the rows judge it: the stand-in's word on the held string, the
    // late callback, the host's unload without PelvarFree, the dropped records.
    const std::vector<CheckResult> rows = CheckTrace(trace);
    // Each expected name and verdict is compared with every row of that name.
    for (const auto& [name, verdict] : {std::pair<const char*, Verdict>{"strings", Verdict::Fail},
                                        {"callbacks", Verdict::Fail},
                                        {"host-release", Verdict::Fail},
                                        {"process", Verdict::Warn}}) {
        for (const CheckResult& row : rows) {
            if (row.name == name) {
                EXPECT_EQ(row.verdict, verdict) << name << ": " << row.reason;
            }
        }
    }
}

} // namespace
