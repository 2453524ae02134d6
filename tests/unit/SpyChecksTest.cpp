// The checks of a trace, from hand-written traces: a clean session passes
// every row, and each misbehaviour gives exactly its row.
#include "spy/report/Checks.h"
#include "spy/report/Listing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Builds one call event as a JSON line; args is pasted in unquoted, so it must already be a JSON
// object, and a zero t defaults to seq * 1000 (call 4 gets t 4000).
std::string Call(int seq, const std::string& fn, const std::string& args = "{}", long long t = 0,
                 int tid = 100, const std::string& apartment = "sta") {
    return "{\"ev\":\"call\",\"seq\":" + std::to_string(seq) +
           ",\"t\":" + std::to_string(t ? t : seq * 1000) + ",\"tid\":" + std::to_string(tid) +
           ",\"fn\":\"" + fn + "\",\"args\":" + args + ",\"apartment\":\"" + apartment + "\"}";
}

// Builds the matching return event, always at seq * 1000 + 500, so it falls between its call and
// the next call. us is the call's duration in microseconds, and extra is pasted in raw after it,
// so it must start with a comma.
std::string Return(int seq, const std::string& fn, const std::string& extra = "", long long us = 50,
                   int tid = 100) {
    return "{\"ev\":\"return\",\"seq\":" + std::to_string(seq) +
           ",\"t\":" + std::to_string(seq * 1000 + 500) + ",\"tid\":" + std::to_string(tid) +
           ",\"fn\":\"" + fn + "\",\"us\":" + std::to_string(us) + extra + "}";
}

const std::string kProperStatus =
    ",\"string\":{\"ptr\":\"0x1000\",\"length\":8,\"text\":\"Inloggad\",\"proper\":true}";
// Return tail for the money call, at the second released address; the clean session's money-report
// row counts its text as one report with 2 entries.
const std::string kProperMoney =
    ",\"string\":{\"ptr\":\"0x2000\",\"length\":16,\"text\":\"50:O12,100:L3,;\",\"proper\":true}";
// Pointers at the width the stand-in writes them.
const std::string kEmptyOut = "{\"out\":\"0x7000\",\"outValue\":\"0x00000000\"}";
// The payment's trailing bytes as 16 hex digits, all zero, which is the 8 zero bytes the
// host-payment row expects; cases change only this field.
const std::string kZeroPayment =
    "{\"amount\":1000000,\"amountText\":\"100.0000\",\"trailing\":\"0000000000000000\"}";
// Callback summary with afterFree, improper and released all zero. Cases find this line by its
// first 20 characters, which stop inside the "t" key, so a changed summary still matches.
const std::string kCallbacks =
    "{\"ev\":\"callbacks\",\"t\":4800,\"tid\":2222,\"count\":37,\"first\":\"10,00 kr\","
    "\"last\":\"370,00 kr\",\"firstT\":4100,\"lastT\":4700,\"maxHostUs\":120,"
    "\"totalHostUs\":3400,\"afterFree\":0,\"improper\":0,\"released\":0}";

// A POS program that does everything right: every row passes.
Lines CleanSession() {
    // Line positions matter to the tests below: index 1 is the header, index 11 is call 4's line
    // and index 13 its return. resize(12) cuts just after call 4, and resize(14) cuts just after
    // its return.
    return {
        "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}",
        "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":4711,"
        "\"start\":\"2026-12-17T09:00:00Z\",\"bits\":32,\"system\":\"10.0.19045\","
        "\"decimal\":\",\",\"spy\":\"1.0.0\"}",
        "{\"ev\":\"load\",\"t\":0}",
        "{\"ev\":\"vendor\",\"t\":10,\"path\":\"C:\\\\Kassa\\\\MurroTolvane.vendor.dll\","
        "\"size\":1,\"sha256\":\"00\",\"fileVersion\":null,\"productVersion\":null,\"bits\":32,"
        "\"loadMs\":1}",
        "{\"ev\":\"watch\",\"releases\":true}",
        Call(1, "GetCallBack", "{\"callback\":\"0x401000\"}"),
        Return(1, "GetCallBack"),
        Call(2, "PelvarLogin",
             "{\"first\":\"*\",\"firstLength\":1,\"second\":\"*\",\"secondLength\":1}"),
        Return(2, "PelvarLogin", ",\"result\":1"),
        Call(3, "PelvarGetOverallStatus", kEmptyOut),
        Return(3, "PelvarGetOverallStatus", kProperStatus),
        Call(4, "PelvarFinishPayment", kZeroPayment),
        kCallbacks,
        Return(4, "PelvarFinishPayment"),
        Call(5, "PelvarGetMoneyStatus", kEmptyOut),
        Return(5, "PelvarGetMoneyStatus", kProperMoney),
        "{\"ev\":\"released\",\"t\":6000,\"count\":2,\"ptrs\":[\"0x1000\",\"0x2000\"]}",
        Call(6, "PelvarFree"),
        Return(6, "PelvarFree"),
        "{\"ev\":\"free\",\"seq\":6,\"t\":6500}",
        "{\"ev\":\"unload\",\"t\":7000,\"freed\":true,\"calls\":6,\"unreleased\":0}",
    };
}

// Ends every line with CRLF, the last one too, so the reader sees only complete lines.
std::string Text(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// Parses into a fresh Trace. A reading error is recorded as a non-fatal expectation, so the test
// goes on with whatever was read.
Trace Read(const Lines& lines) {
    Trace trace;
    const TraceReading reading = AppendTracePart(trace, Text(lines));
    EXPECT_TRUE(reading.ok) << reading.error;
    return trace;
}

// Returns the first row with that name. When there is none it records a failure and hands back a
// static default row, so callers can still read its fields without a crash.
const CheckResult& Row(const std::vector<CheckResult>& rows, const std::string& name) {
    for (const CheckResult& row : rows) {
        if (row.name == name) {
            return row;
        }
    }
    static const CheckResult none;
    ADD_FAILURE() << "no row " << name;
    return none;
}

// Replaces the line that starts with prefix (the first one), or inserts
// before it when insert is set.
void Edit(Lines& lines, const std::string& prefix, const std::string& with, bool insert = false) {
    // rfind(prefix, 0) == 0 is a starts-with test, so a whole line passed as the prefix matches
    // exactly that line. The loop returns right after the change because insert invalidates the
    // iterator. with may hold an embedded CRLF, which turns into two lines once joined.
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            if (insert) {
                lines.insert(it, with);
            } else {
                *it = with;
            }
            return;
        }
    }
    ADD_FAILURE() << "no line " << prefix;
}

// Removes only the first line that starts with prefix; every removal the cases make targets a
// single line.
void Drop(Lines& lines, const std::string& prefix) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            lines.erase(it);
            return;
        }
    }
    ADD_FAILURE() << "no line " << prefix;
}

// Prefixes that match the unload and free events whatever fields follow; cases insert before the
// unload line or replace it with an end event.
const std::string kUnload = "{\"ev\":\"unload\"";
const std::string kFree = "{\"ev\":\"free\"";

TEST(SpyChecks, ACleanSessionPassesEveryRowInOrder) {
    const std::vector<CheckResult> rows = CheckTrace(Read(CleanSession()));
    // CheckTrace gives exactly one row per known check name, in the fixed order listed below.
    ASSERT_EQ(rows.size(), TraceCheckNames().size());
    const std::vector<std::string> order = {"commands",      "strings",        "money-report",
                                            "callbacks",     "floating-point", "host-order",
                                            "host-release",  "host-strings",   "host-threads",
                                            "host-callback", "host-payment",   "process"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, order[i]);
        EXPECT_EQ(rows[i].verdict, Verdict::Pass) << rows[i].name << ": " << rows[i].reason;
    }
    // The one-line word for a set of rows in which every row passed.
    EXPECT_EQ(ContractWord(rows), "both sides keep the contract");
    EXPECT_EQ(Row(rows, "money-report").reason,
              "1 money report, the last with 2 entries, read by the console's rules (decimal "
              "separator ',')");
}

// One misbehaviour: change edits a copy of the clean session, check names the row that must
// answer, and only the start of its reason is compared.
struct Case {
    const char* name;
    std::function<void(Lines&)> change;
    const char* check;
    Verdict verdict;
    std::string reason;    // the start of the row's reason
    std::string also = {}; // a second row the same event gives
};

// Every case starts from a fresh clean session, applies its one change and expects its row, with
// no other row leaving Pass or NotSeen except the exempt ones below.
TEST(SpyChecks, EachMisbehaviourGivesItsRow) {
    const std::string s = "\"seq\":";
    const std::vector<Case> cases = {
        // The driver's side.
        {"fault",
         [](Lines& l) {
             // The fault replaces call 4's return, so the call never returns in the trace.
             Edit(l, Return(4, "PelvarFinishPayment"),
                  "{\"ev\":\"fault\",\"seq\":4,\"t\":4600,\"tid\":100,\"fn\":"
                  "\"PelvarFinishPayment\","
                  "\"code\":\"0xc0000005\",\"name\":\"access violation\",\"address\":\"0x1a2b\","
                  "\"module\":\"MurroTolvane.vendor.dll\",\"offset\":\"0x1a2b\"}");
         },
         "commands", Verdict::Fail,
         "PelvarFinishPayment: access violation (0xc0000005) at MurroTolvane.vendor.dll+0x1a2b"},
        {"slow call",
         [](Lines& l) {
             // 2 500 000 us is 2 500 ms, over the 2 000 ms limit the reason quotes, so the row is
             // a warning rather than a failure.
             Edit(l, Return(4, "PelvarFinishPayment"),
                  Return(4, "PelvarFinishPayment", "", 2'500'000));
         },
         "commands", Verdict::Warn, "PelvarFinishPayment took 2 500 ms (more than 2 000 ms)"},
        {"improper string",
         [](Lines& l) {
             Edit(l, Return(3, "PelvarGetOverallStatus", kProperStatus),
                  Return(3, "PelvarGetOverallStatus",
                         ",\"string\":{\"ptr\":\"0x1000\",\"proper\":false,\"problem\":\"has no "
                         "zero after its 3 characters\",\"text\":\"abc\"}"));
         },
         "strings", Verdict::Fail,
         "PelvarGetOverallStatus (call 3) returned a string that has no zero after its 3 "
         "characters"},
        // A trace that does not record the order of release and reuse:
        // the file's order of released lines cannot tell.
        {"same string twice, order not recorded",
         [](Lines& l) {
             // The money call now returns address 0x1000, which call 3 already returned, with no
             // released line in between. The watch line has no order flag, so the row can only
             // warn.
             Edit(l, Return(5, "PelvarGetMoneyStatus", kProperMoney),
                  Return(5, "PelvarGetMoneyStatus",
                         ",\"string\":{\"ptr\":\"0x1000\",\"length\":6,\"text\":\"50:O1,\","
                         "\"proper\":true}"));
         },
         "strings", Verdict::Warn,
         "PelvarGetMoneyStatus (call 5) returned a string at the same address as "
         "PelvarGetOverallStatus (call 3), with no release of it before in the trace; this trace "
         "does not record whether a release came before the reuse"},
        {"same string twice, held by the stand-in's word",
         [](Lines& l) {
             // With order recorded and heldBy naming call 3, the same reuse becomes a failure that
             // names the call holding the allocation.
             Edit(l, "{\"ev\":\"watch\"", "{\"ev\":\"watch\",\"releases\":true,\"order\":true}");
             Edit(l, Return(5, "PelvarGetMoneyStatus", kProperMoney),
                  Return(5, "PelvarGetMoneyStatus",
                         ",\"string\":{\"ptr\":\"0x1000\",\"length\":6,\"text\":\"50:O1,\","
                         "\"proper\":true,\"heldBy\":3}"));
         },
         "strings", Verdict::Fail,
         "PelvarGetMoneyStatus (call 5) returned a string that is the same allocation that "
         "PelvarGetOverallStatus (call 3) returned, not yet released"},
        {"improper callback argument",
         [](Lines& l) {
             // Replaces the callback summary with one that reports 2 improper arguments.
             Edit(l, kCallbacks.substr(0, 20),
                  "{\"ev\":\"callbacks\",\"t\":4800,\"tid\":2222,\"count\":3,\"improper\":2}");
         },
         "strings", Verdict::Fail,
         "the driver called back with 2 arguments that are not a proper automation string"},
        {"money report that stops the listing",
         [](Lines& l) {
             // Only the row's fixed prefix is compared; the rest of the reason comes from the
             // money parser.
             Edit(l, Return(5, "PelvarGetMoneyStatus", kProperMoney),
                  Return(5, "PelvarGetMoneyStatus",
                         ",\"string\":{\"ptr\":\"0x2000\",\"length\":9,\"text\":\"5x:O1,;\","
                         "\"proper\":true}"));
         },
         "money-report", Verdict::Fail, "PelvarGetMoneyStatus (call 5): "},
        {"money report the console half ignores",
         [](Lines& l) {
             // A report the listing can read past gives Warn, not the Fail of the case above.
             Edit(l, Return(5, "PelvarGetMoneyStatus", kProperMoney),
                  Return(5, "PelvarGetMoneyStatus",
                         ",\"string\":{\"ptr\":\"0x2000\",\"length\":9,\"text\":\"50:Q1,;\","
                         "\"proper\":true}"));
         },
         "money-report", Verdict::Warn,
         "PelvarGetMoneyStatus (call 5): entry 1 of section 1 '50:Q1' has the unknown level "
         "letter"},
        {"callback after free",
         [](Lines& l) {
             // The extra summary goes before the unload, after the free event at t 6500, and
             // reports 2 callbacks after the free.
             Edit(l, kUnload,
                  "{\"ev\":\"callbacks\",\"t\":6900,\"tid\":2222,\"count\":2,\"afterFree\":2}",
                  true);
         },
         "callbacks", Verdict::Fail, "called back 2 times after PelvarFree had returned"},
        {"floating point",
         [](Lines& l) {
             // Only the x87 control word differs before and after; MXCSR stays the same, so the
             // reason names x87 alone.
             Edit(l, Return(2, "PelvarLogin", ",\"result\":1"),
                  Return(2, "PelvarLogin",
                         ",\"result\":1,\"fpu\":{\"x87Before\":\"0x027f\",\"x87After\":\"0x037f\","
                         "\"mxcsrBefore\":\"0x1f80\",\"mxcsrAfter\":\"0x1f80\"}"));
         },
         "floating-point", Verdict::Warn, "PelvarLogin left the x87 precision 53 -> 64 bits"},
        // The POS program's side.
        {"call after free",
         [](Lines& l) {
             // Call 7 at t 8000 comes after PelvarFree's return at 6 * 1000 + 500 = 6500, so the
             // gap is 8000 - 6500 = 1500 us, the 1.5 ms in the reason.
             Edit(l, kUnload, Call(7, "PelvarGetOverallStatus", kEmptyOut, 8000), true);
         },
         "host-order", Verdict::Fail,
         "PelvarGetOverallStatus was called 1.5 ms after PelvarFree had returned"},
        {"unloaded without free",
         [](Lines& l) {
             // Removes PelvarFree's call, its return and the free event, and marks the unload as
             // not freed.
             Drop(l, Call(6, "PelvarFree"));
             Drop(l, Return(6, "PelvarFree"));
             Drop(l, kFree);
             Edit(l, kUnload,
                  "{\"ev\":\"unload\",\"t\":7000,\"freed\":false,\"calls\":5,\"unreleased\":0}");
         },
         "host-release", Verdict::Fail, "the library was unloaded without PelvarFree"},
        {"ended loaded without free",
         [](Lines& l) {
             // Same removals, but the trace ends with the program's end while the library is still
             // loaded, which gives Warn instead of Fail.
             Drop(l, Call(6, "PelvarFree"));
             Drop(l, Return(6, "PelvarFree"));
             Drop(l, kFree);
             Edit(l, kUnload,
                  "{\"ev\":\"end\",\"t\":7000,\"freed\":false,\"loaded\":true,\"calls\":5,"
                  "\"unreleased\":0}");
         },
         "host-release", Verdict::Warn,
         "the program ended with the library loaded and no PelvarFree"},
        {"callback string released",
         [](Lines& l) {
             // The released callback string is inserted before the unload, at a time after the
             // callbacks.
             Edit(
                 l, kUnload,
                 "{\"ev\":\"released-callback-string\",\"t\":4900,\"tid\":2222,\"ptr\":\"0x5000\"}",
                 true);
         },
         "host-strings", Verdict::Fail,
         "the POS program released the callback's string 0x5000: the driver still owns it"},
        {"out-variable not empty",
         [](Lines& l) {
             // An out-variable that already holds a pointer means the string it held can no longer
             // be released.
             Edit(l, Call(5, "PelvarGetMoneyStatus", kEmptyOut),
                  Call(5, "PelvarGetMoneyStatus", "{\"out\":\"0x7000\",\"outValue\":\"0x1000\"}"));
         },
         "host-strings", Verdict::Warn,
         "PelvarGetMoneyStatus (call 5) was passed an out-variable holding 0x1000: that string is "
         "lost"},
        {"strings not released",
         [](Lines& l) {
             // The unload now reports 2 strings that were received and never released.
             Edit(l, kUnload,
                  "{\"ev\":\"unload\",\"t\":7000,\"freed\":true,\"calls\":6,\"unreleased\":2}");
         },
         "host-strings", Verdict::Warn,
         "2 strings received and not released when the library was unloaded"},
        {"two threads at once",
         [](Lines& l) {
             // Call 9 runs on thread 300 at t 4200, while call 4 (t 4000 to 4500) is open on
             // thread 100. Both inserts use the same prefix, so the return lands after call 9 and
             // before the callback summary.
             Edit(l, kCallbacks.substr(0, 20),
                  Call(9, "PelvarGetOverallStatus", kEmptyOut, 4200, 300), true);
             Edit(l, kCallbacks.substr(0, 20), Return(9, "PelvarGetOverallStatus", "", 50, 300),
                  true);
         },
         "host-threads", Verdict::Warn,
         "PelvarGetOverallStatus (call 9) on thread 300 ran while PelvarFinishPayment (call 4) on "
         "thread 100 had not returned"},
        {"multi-threaded apartment",
         [](Lines& l) {
             // The first 40 characters run through the tid field and stop before fn and args, so
             // this prefix matches call 2 whatever its arguments are.
             Edit(l, Call(2, "PelvarLogin", "{}").substr(0, 40),
                  Call(2, "PelvarLogin", "{}", 0, 100, "mta"));
         },
         "host-threads", Verdict::Warn,
         "PelvarLogin (call 2) came from thread 100 in a mta apartment, not a single-threaded "
         "apartment"},
        {"slow host callback",
         [](Lines& l) {
             // 250 000 us is 250 ms, over the 100 ms limit for the host's callback.
             Edit(
                 l, kCallbacks.substr(0, 20),
                 "{\"ev\":\"callbacks\",\"t\":4800,\"tid\":2222,\"count\":3,\"maxHostUs\":250000}");
         },
         "host-callback", Verdict::Warn,
         "the POS program's callback took 250 ms (more than 100 ms) on the driver's thread 2222"},
        {"host callback faults",
         [](Lines& l) {
             // The callback fault is inserted before the callback summary, with the module and
             // offset that the reason prints.
             Edit(l, kCallbacks.substr(0, 20),
                  "{\"ev\":\"callback-fault\",\"t\":4800,\"tid\":2222,\"code\":\"0xc0000094\","
                  "\"name\":\"integer division by "
                  "zero\",\"module\":\"Pos.exe\",\"offset\":\"0x99\"}",
                  true);
         },
         "host-callback", Verdict::Fail,
         "the POS program's callback faulted on the driver's thread 2222: integer division by zero "
         "(0xc0000094) at Pos.exe+0x99"},
        {"trailing bytes",
         [](Lines& l) {
             // One nonzero byte in the 8 trailing bytes is enough to fail host-payment; the reason
             // prints the bytes with spaces between them.
             Edit(l, Call(4, "PelvarFinishPayment", kZeroPayment),
                  Call(4, "PelvarFinishPayment",
                       "{\"amount\":1000000,\"amountText\":\"100.0000\",\"trailing\":"
                       "\"0000000001000000\"}"));
         },
         "host-payment", Verdict::Fail,
         "PelvarFinishPayment (call 4) for 100.0000 had the bytes 00 00 00 00 01 00 00 00 after "
         "the amount, where the contract says 8 zero bytes"},
        {"died inside a call",
         [](Lines& l) {
             // Keeps the first 12 lines, ending on call 4's line with no return, no unload and no
             // end.
             l.resize(12); // up to the payment's call line
         },
         "process", Verdict::Fail,
         "the program ended inside PelvarFinishPayment (call 4, thread 100)"},
        {"died of a fault inside a call",
         [](Lines& l) {
             // A fault with a null module also makes the commands row fail, which the also field
             // allows.
             l.resize(12);
             l.push_back("{\"ev\":\"fault\",\"seq\":4,\"t\":4600,\"tid\":100,\"fn\":"
                         "\"PelvarFinishPayment\","
                         "\"code\":\"0xc0000005\",\"name\":\"access violation\",\"module\":null}");
         },
         "process", Verdict::Fail,
         "the program ended inside PelvarFinishPayment (call 4, thread 100) after access violation "
         "(0xc0000005) outside every module",
         "commands"},
        {"ended by another thread during a call",
         [](Lines& l) {
             // The end event arrives while call 4 is still open, so the row blames that call.
             l.resize(12);
             l.push_back("{\"ev\":\"end\",\"t\":9000,\"freed\":false,\"loaded\":true,\"calls\":4}");
         },
         "process", Verdict::Fail, "the program ended inside PelvarFinishPayment (call 4"},
        {"cut off between calls", [](Lines& l) { l.resize(14); }, "process", Verdict::Warn,
         "the trace ends without the library's unload or the program's end"},
    };
    // A fresh copy each time, so no case's change leaks into the next one.
    for (const Case& c : cases) {
        Lines lines = CleanSession();
        c.change(lines);
        const std::vector<CheckResult> rows = CheckTrace(Read(lines));
        const CheckResult& row = Row(rows, c.check);
        EXPECT_EQ(row.verdict, c.verdict) << c.name << ": " << row.reason;
        // Only the start of the reason is compared, so cases can leave out details such as parser
        // messages.
        EXPECT_EQ(row.reason.substr(0, c.reason.size()), c.reason) << c.name;
        // Every row that judged something must show the trace lines around the event that gave its
        // verdict.
        EXPECT_FALSE(row.observed.empty()) << c.name << ": no events shown around it";
        // Exactly its row: the others stay as they were in the clean session
        // unless the change takes away what they judge.
        for (const CheckResult& other : rows) {
            // Rows other than the expected one and its also must stay Pass or NotSeen. process,
            // host-release and host-strings are exempt because several changes remove the free,
            // unload or end lines that these rows judge.
            if (other.name != c.check && other.name != c.also && other.verdict != Verdict::Pass &&
                other.verdict != Verdict::NotSeen) {
                const bool follows = other.name == "process" || other.name == "host-release" ||
                                     other.name == "host-strings";
                EXPECT_TRUE(follows)
                    << c.name << " also gave " << other.name << ": " << other.reason;
            }
        }
    }
}

TEST(SpyChecks, TheEventShownIsTheOneThatGaveTheRow) {
    Lines lines = CleanSession();
    Edit(lines, Call(4, "PelvarFinishPayment", kZeroPayment),
         Call(4, "PelvarFinishPayment",
              "{\"amount\":1,\"amountText\":\"0.0001\",\"trailing\":\"ff00000000000000\"}"));
    const std::vector<CheckResult> rows = CheckTrace(Read(lines));
    const CheckResult& row = Row(rows, "host-payment");
    ASSERT_EQ(row.observed.size(), 5u);
    EXPECT_EQ(row.observed[2].substr(0, 12), "> line 12: {");
    EXPECT_NE(row.observed[2].find("ff00000000000000"), std::string::npos);
    EXPECT_EQ(row.observed[0].substr(0, 10), "  line 10:");
}

TEST(SpyChecks, WhatTheTraceDoesNotHoldIsNotSeen) {
    // The stand-in loaded, the vendor's driver was missing and the program ended.
    Lines lines = CleanSession();
    // Keeps only the format, header and load lines, so the vendor-missing and end events follow
    // the load.
    lines.resize(3);
    lines.push_back(
        "{\"ev\":\"vendor-missing\",\"t\":3,\"path\":\"C:\\\\K\\\\MurroTolvane.vendor.dll\","
        "\"error\":\"The system cannot find the file specified.\"}");
    lines.push_back("{\"ev\":\"end\",\"t\":9,\"freed\":false,\"loaded\":true,\"calls\":4}");
    const Trace trace = Read(lines);
    const std::vector<CheckResult> rows = CheckTrace(trace);
    for (const char* name : {"commands", "strings", "money-report", "callbacks", "floating-point",
                             "host-order", "host-threads", "host-callback", "host-payment"}) {
        EXPECT_EQ(Row(rows, name).verdict, Verdict::NotSeen)
            << name << ": " << Row(rows, name).reason;
    }
    EXPECT_EQ(Row(rows, "commands").reason,
              "nothing to judge: the vendor's driver was missing, so no call reached a driver");
    // The missing driver produces exactly one note, which carries the system's error text.
    ASSERT_EQ(TraceNotes(trace).size(), 1u);
    EXPECT_NE(TraceNotes(trace)[0].find("The system cannot find the file specified."),
              std::string::npos);
    // The calls did nothing: the POS program is not judged on them.
    EXPECT_EQ(Row(rows, "host-release").verdict, Verdict::NotSeen)
        << Row(rows, "host-release").reason;
    EXPECT_EQ(TraceSummary(trace, rows).substr(0, 32), "the vendor's driver was missing:");
    // The second field marks the file as a trace, and the third is left empty because there is
    // nothing to explain. The list line takes the call count of 4 from the end event.
    ListedTrace listed{"Pos-4711-20261217-090000.drvspy", true, "", trace, {}};
    EXPECT_EQ(ListLine(listed),
              "2026-12-17 09:00:00Z  Pos.exe (pid 4711)  4 driver calls  vendor's "
              "driver missing  Pos-4711-20261217-090000.drvspy");
}

TEST(SpyChecks, ReleasedStringsMayComeBackAndUnwatchedReleasesAreSaid) {
    Lines reused = CleanSession();
    // The replacement holds a CRLF, so it becomes two lines: a release of 0x1000 and then call 5
    // returning that same address, a reuse the strings row accepts.
    Edit(
        reused, Return(5, "PelvarGetMoneyStatus", kProperMoney),
        "{\"ev\":\"released\",\"t\":4000,\"count\":1,\"ptrs\":[\"0x1000\"]}\r\n" +
            Return(5, "PelvarGetMoneyStatus",
                   ",\"string\":{\"ptr\":\"0x1000\",\"length\":1,\"text\":\"x\",\"proper\":true}"));
    const std::vector<CheckResult> reusedRows = CheckTrace(Read(reused));
    EXPECT_EQ(Row(reusedRows, "strings").verdict, Verdict::Pass)
        << Row(reusedRows, "strings").reason;

    // Releases are not watched, and the unload has no unreleased count; host-strings still passes
    // and reports the 2 empty out-variables from calls 3 and 5 along with the reason given.
    Lines unwatched = CleanSession();
    Edit(
        unwatched, "{\"ev\":\"watch\"",
        "{\"ev\":\"watch\",\"releases\":false,\"why\":\"Pos.exe does not import SysFreeString from "
        "oleaut32.dll\"}");
    Edit(unwatched, kUnload, "{\"ev\":\"unload\",\"t\":7000,\"freed\":true,\"calls\":6}");
    const std::vector<CheckResult> rows = CheckTrace(Read(unwatched));
    const CheckResult& row = Row(rows, "host-strings");
    EXPECT_EQ(row.verdict, Verdict::Pass);
    EXPECT_EQ(row.reason, "2 out-variables passed empty; releases not watched (Pos.exe does not "
                          "import SysFreeString from oleaut32.dll)");
}

TEST(SpyChecks, ListsNewestFirstAndNamesWhatIsNoTrace) {
    // Builds a listed trace whose header (lines[1]) carries another start time.
    auto at = [](const std::string& start, const std::string& file) {
        Lines lines = CleanSession();
        const std::string from = "2026-12-17T09:00:00Z";
        lines[1].replace(lines[1].find(from), from.size(), start);
        return ListedTrace{file, true, "", Read(lines), {}};
    };
    // The junk entry is marked as not a trace and keeps its reason, which its list line prints
    // after "not a trace:".
    std::vector<ListedTrace> listed = {at("2026-12-17T09:00:00Z", "a.drvspy"),
                                       {"junk.drvspy", false, "it holds no complete line", {}, {}},
                                       at("2026-12-18T07:00:00Z", "b.drvspy"),
                                       at("2026-12-17T09:00:00Z", "a-2.drvspy")};
    // The newest start comes first, and a and a-2 keep their input order because they share a
    // start time. The entry that is not a trace goes last.
    SortNewestFirst(listed);
    std::vector<std::string> order;
    for (const ListedTrace& l : listed) {
        order.push_back(l.fileName);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"b.drvspy", "a.drvspy", "a-2.drvspy", "junk.drvspy"}));
    EXPECT_EQ(ListLine(listed[3]), "not a trace: it holds no complete line  junk.drvspy");
    EXPECT_EQ(ListLine(listed[0]),
              "2026-12-18 07:00:00Z  Pos.exe (pid 4711)  6 driver calls  no findings  b.drvspy");
}

} // namespace
