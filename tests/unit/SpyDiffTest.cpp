// DrvSpy diff on pairs of hand-written traces: one clean session, and each
// case an edit of it on one side that gives exactly its differences.
#include "spy/diff/Diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A call and what it came to, as the stand-in writes it.
struct Step {
    // The defaults give a call taking 50 µs on thread 100 that returns an empty set of members.
    Step(long long seq, std::string fn, std::string args = "{}", std::string extra = {},
         long long us = 50, long long tid = 100)
        : seq(seq), fn(std::move(fn)), args(std::move(args)), extra(std::move(extra)), us(us),
          tid(tid) {}

    long long seq;
    std::string fn;
    std::string args;
    // It is appended to the return line as is, so it must start with a comma.
    std::string extra; // the return's members after "us"
    long long us;
    long long tid;
    std::string end = "return"; // "return", "fault" or "none"
};

const std::string kStatus =
    ",\"string\":{\"ptr\":\"0x00001000\",\"length\":8,\"text\":\"Inloggad\",\"proper\":true}";
const std::string kMoney =
    ",\"string\":{\"ptr\":\"0x00002000\",\"length\":15,\"text\":\"50:O12,100:"
    "L3,;\",\"proper\":true}";
const std::string kOut = "{\"out\":\"0x7000\",\"outValue\":\"0x00000000\"}";
const std::string kPayment =
    "{\"amount\":1000000,\"amountText\":\"100.0000\",\"trailing\":\"0000000000000000\"}";
// Session::Build swaps each %NAME% placeholder for the step's values to make the fault line of one
// call.
const std::string kFault =
    "{\"ev\":\"fault\",\"seq\":%SEQ%,\"t\":%T%,\"tid\":%TID%,\"fn\":\"%FN%\","
    "\"code\":\"0xc0000005\",\"name\":\"access violation\",\"address\":"
    "\"0x10001a2b\",\"module\":\"MurroTolvane.vendor.dll\",\"offset\":"
    "\"0x1a2b\"}";

// A clean session of nine calls numbered 1 to 9 on one thread, ending in PelvarFree.
std::vector<Step> CleanSteps() {
    return {
        {1, "GetCallBack", "{\"callback\":\"0x401000\"}"},
        {2, "PelvarLogin",
         "{\"first\":\"*\",\"firstLength\":1,\"second\":\"*\",\"secondLength\":1}",
         ",\"result\":-1"},
        {3, "PelvarGetOverallStatus", kOut, kStatus},
        {4, "PelvarReBegin", "{}", ",\"result\":-1"},
        {5, "PelvarFinishPayment", kPayment},
        {6, "PelvarGetMoneyStatus", kOut, kMoney},
        {7, "PelvarGetOverallStatus", kOut, kStatus},
        {8, "PelvarLogout"},
        {9, "PelvarFree"},
    };
}

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop
// forever. For example, Replace("aa", "a", "ab") gives "abab".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

struct Session {
    std::vector<Step> steps = CleanSteps();
    long long t0 = 1000; // when the calls start
    long long pid = 4711;
    std::string start = "2026-12-17T09:00:00Z";
    std::string decimal = ",";
    bool ended = true;             // an unload line at the end
    std::vector<std::string> more; // lines before the end

    // Five header lines come first. Then the k-th step's call goes at t0 + 100k, with its return
    // 60 later, a release 70 later for each string pointer, a free 61 later after PelvarFree, and
    // a fault 30 later in place of a return. The unload line goes 500 after the last call.
    Lines Build() const {
        Lines lines = {
            "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}",
            "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":" +
                std::to_string(pid) + ",\"start\":\"" + start +
                "\",\"bits\":32,\"system\":\"10.0.19045\",\"decimal\":\"" + decimal +
                "\",\"spy\":\"1.0.0\"}",
            "{\"ev\":\"load\",\"t\":0}",
            "{\"ev\":\"vendor\",\"t\":10,\"path\":\"C:\\\\Kassa\\\\MurroTolvane.vendor.dll\","
            "\"size\":1,\"sha256\":\"00\",\"fileVersion\":\"2.1.0.7\",\"productVersion\":null,"
            "\"bits\":32,\"loadMs\":1}",
            "{\"ev\":\"watch\",\"releases\":true}",
        };
        long long t = t0;
        for (const Step& s : steps) {
            t += 100;
            auto common = [&s](long long at) {
                return "\"seq\":" + std::to_string(s.seq) + ",\"t\":" + std::to_string(at) +
                       ",\"tid\":" + std::to_string(s.tid) + ",\"fn\":\"" + s.fn + "\"";
            };
            lines.push_back("{\"ev\":\"call\"," + common(t) + ",\"args\":" + s.args +
                            ",\"apartment\":\"sta\"}");
            if (s.end == "return") {
                lines.push_back("{\"ev\":\"return\"," + common(t + 60) +
                                ",\"us\":" + std::to_string(s.us) + s.extra + "}");
                // The POS program frees each string it gets, as a good one does.
                if (const std::size_t ptr = s.extra.find("\"ptr\":\""); ptr != std::string::npos) {
                    const std::size_t from = ptr + 7;
                    lines.push_back("{\"ev\":\"released\",\"t\":" + std::to_string(t + 70) +
                                    ",\"count\":1,\"ptrs\":[\"" +
                                    s.extra.substr(from, s.extra.find('"', from) - from) + "\"]}");
                }
                // The free line follows only a PelvarFree that returned.
                if (s.fn == "PelvarFree") {
                    lines.push_back("{\"ev\":\"free\",\"seq\":" + std::to_string(s.seq) +
                                    ",\"t\":" + std::to_string(t + 61) + "}");
                }
            } else if (s.end == "fault") {
                lines.push_back(
                    Replace(Replace(Replace(Replace(kFault, "%SEQ%", std::to_string(s.seq)), "%T%",
                                            std::to_string(t + 30)),
                                    "%TID%", std::to_string(s.tid)),
                            "%FN%", s.fn));
            }
        }
        lines.insert(lines.end(), more.begin(), more.end());
        // A session left unended models a program that stopped without unloading the driver.
        if (ended) {
            lines.push_back("{\"ev\":\"unload\",\"t\":" + std::to_string(t + 500) +
                            ",\"freed\":true,\"calls\":" + std::to_string(steps.size()) +
                            ",\"unreleased\":0}");
        }
        return lines;
    }
};

std::string Text(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// Traces held as texts, by the part's file name (the first part's empty).
class Texts : public TraceSource {
public:
    // The map key "" holds the first part, and other keys hold later parts by their file names.
    explicit Texts(std::map<std::string, std::string> parts) : parts_(std::move(parts)) {}

    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        const auto found = parts_.find(name);
        if (found == parts_.end()) {
            error = "no such file";
            return false;
        }
        // A few bytes at a time, so that lines are split between pieces.
        const std::string& text = found->second;
        // Seven-byte pieces split lines and escapes across calls, so the reader has to join pieces
        // itself.
        for (std::size_t at = 0; at < text.size(); at += 7) {
            take(std::string_view(text).substr(at, 7));
        }
        return true;
    }

    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        const auto found = parts_.find(name);
        // An unknown part gives an empty string instead of an error.
        return found == parts_.end() ? std::string() : found->second.substr(offset, length);
    }

private:
    std::map<std::string, std::string> parts_;
};

struct Compared {
    TraceDiff diff;
    DiffReport report;
};

// A failed read still goes on to diff, but the EXPECT reports which side failed and why.
Compared Compare(Texts a, Texts b, const DiffOptions& options = {}) {
    CallTrace ta, tb;
    int failed = -1;
    const TraceReading reading = ReadBothTraces(a, b, ta, tb, failed);
    EXPECT_TRUE(reading.ok) << failed << ": " << reading.error;
    Compared compared;
    compared.diff = DiffTraces(ta, tb, options);
    compared.report =
        MakeDiffReport(ta, tb, compared.diff, options, "DrvSpy", "a.drvspy", "b.drvspy", 0);
    return compared;
}

Compared Compare(const Session& a, const Session& b, const DiffOptions& options = {}) {
    return Compare(Texts({{"", Text(a.Build())}}), Texts({{"", Text(b.Build())}}), options);
}

// The verdict word and the start of what, of each listed difference.
std::vector<std::string> Listed(const TraceDiff& diff) {
    std::vector<std::string> listed;
    for (const Difference& d : diff.shown) {
        listed.push_back(std::string(DiffVerdictWord(d.verdict)) + " " + d.what);
    }
    return listed;
}

std::string All(const Compared& c) {
    return c.report.text;
}

// It throws instead of returning a default, so a case that edits a missing call fails loudly.
Step& At(Session& s, long long seq) {
    for (Step& step : s.steps) {
        if (step.seq == seq) {
            return step;
        }
    }
    throw std::runtime_error("no such step");
}

// Renumbers the calls in their order, as the stand-in numbers them.
void Renumber(Session& s) {
    long long seq = 0;
    for (Step& step : s.steps) {
        step.seq = ++seq;
    }
}

struct Case {
    const char* name;
    std::function<void(Session& a, Session& b)> edit;
    std::size_t regressions, fixes, changed;
    std::vector<std::string> listed; // each listed difference's start, in order
};

TEST(SpyDiff, EachEditGivesExactlyItsDifferences) {
    const std::vector<Case> cases = {
        {"the same trace", [](Session&, Session&) {}, 0, 0, 0, {}},
        {"only pointers, times, thread ids and the load's time",
         [](Session&, Session& b) {
             b.t0 = 90'000;
             b.pid = 5000;
             b.start = "2026-12-18T10:00:00Z";
             for (Step& s : b.steps) {
                 s.tid = 300;
                 // 50 µs becomes 500 µs. That is ten times as long but under 1 ms apart, so it
                 // must not count as slower.
                 s.us = s.us * 2 + 400; // within 3x, or less than 1 ms apart
                 s.extra = Replace(Replace(s.extra, "0x00001000", "0x00a41000"), "0x00002000",
                                   "0x00b4c000");
                 s.args = Replace(s.args, "0x7000", "0x19f000");
             }
         },
         0,
         0,
         0,
         {}},
        {"a call inserted",
         [](Session&, Session& b) {
             // Index 4 puts the new status call just before PelvarFinishPayment.
             b.steps.insert(b.steps.begin() + 4, Step{0, "PelvarGetOverallStatus", kOut, kStatus});
             Renumber(b);
         },
         0,
         0,
         1,
         {"CHANGED thread 1, PelvarGetOverallStatus: a call only in B"}},
        {"a call removed",
         [](Session&, Session& b) {
             // This removes the first PelvarGetOverallStatus, at index 2.
             b.steps.erase(b.steps.begin() + 2);
             Renumber(b);
         },
         0,
         0,
         1,
         {"CHANGED thread 1, PelvarGetOverallStatus: a call only in A"}},
        {"a boolean result flipped to failure",
         [](Session&, Session& b) { At(b, 2).extra = ",\"result\":0"; },
         1,
         0,
         0,
         {"REGRESSION thread 1, PelvarLogin: fails where A succeeded"}},
        {"a boolean result flipped to success",
         [](Session& a, Session&) { At(a, 4).extra = ",\"result\":0"; },
         0,
         0,
         1,
         {"CHANGED thread 1, PelvarReBegin: succeeds where A failed"}},
        {"another status text",
         [](Session&, Session& b) { At(b, 7).extra = Replace(kStatus, "Inloggad", "Utloggad"); },
         0,
         0,
         1,
         {"CHANGED thread 1, PelvarGetOverallStatus: another status text"}},
        {"another money level",
         [](Session&, Session& b) { At(b, 6).extra = Replace(kMoney, "100:L3", "100:H3"); },
         0,
         0,
         1,
         {"CHANGED thread 1, PelvarGetMoneyStatus: another money level: entry 2 \"100:L3\" -> "
          "\"100:H3\""}},
        {"a money report the console can no longer read",
         [](Session&, Session& b) { At(b, 6).extra = Replace(kMoney, "100:L3", "1x0:L3"); },
         1,
         0,
         0,
         {"REGRESSION thread 1, PelvarGetMoneyStatus: a money report the console's rules can no "
          "longer read"}},
        {"a string no longer proper",
         [](Session&, Session& b) {
             At(b, 3).extra = ",\"string\":{\"ptr\":\"0x00001000\",\"proper\":false,\"problem\":"
                              "\"has no zero after its 8 characters\",\"text\":\"Inloggad\"}";
         },
         1,
         0,
         0,
         {"REGRESSION thread 1, PelvarGetOverallStatus: a string that is no longer proper: has "
          "no zero after its 8 characters"}},
        {"a new fault",
         [](Session&, Session& b) { At(b, 3).end = "fault"; },
         1,
         0,
         0,
         {"REGRESSION thread 1, PelvarGetOverallStatus: a fault where A returned"}},
        {"a fixed fault",
         [](Session& a, Session&) { At(a, 7).end = "fault"; },
         0,
         1,
         0,
         {"FIX thread 1, PelvarGetOverallStatus: returns where A faulted"}},
        {"an inserted call that faults",
         [](Session&, Session& b) {
             Step step{0, "PelvarGetOverallStatus", kOut};
             step.end = "fault";
             b.steps.insert(b.steps.begin() + 3, step);
             Renumber(b);
         },
         1,
         0,
         0,
         {"REGRESSION thread 1, PelvarGetOverallStatus: a call only in B, which breaks a rule: a "
          "fault: access violation"}},
        {"cut off by a crash against a whole trace",
         [](Session&, Session& b) {
             // Steps 1 to 5 stay, and the fifth, PelvarFinishPayment, gets neither a return nor an
             // unload. This leaves four of A's calls without a partner.
             b.steps.erase(b.steps.begin() + 5, b.steps.end());
             b.steps.back().end = "none";
             b.ended = false;
         },
         1,
         0,
         1,
         {"REGRESSION thread 1, PelvarFinishPayment: the program ended inside it, where A "
          "returned",
          "CHANGED thread 1: 4 calls only in A"}},
        {"slower beyond the time factor",
         [](Session&, Session& b) { At(b, 5).us = 5000; },
         0,
         0,
         1,
         {"CHANGED thread 1, PelvarFinishPayment: slower beyond the time factor"}},
        {"a rule that no call's difference explains: a call after PelvarFree",
         [](Session&, Session& b) {
             // A call after PelvarFree breaks the host-order check, which is listed before the
             // unmatched call itself.
             b.steps.push_back(Step{10, "PelvarLogout"});
         },
         1,
         0,
         1,
         {"REGRESSION check host-order: PASS -> FAIL",
          "CHANGED thread 1, PelvarLogout: a call only in B"}},
        {"the 8 bytes after the amount no longer zero",
         [](Session&, Session& b) {
             At(b, 5).args = Replace(kPayment, "0000000000000000", "00000000ffffffff");
         },
         1,
         0,
         0,
         {"REGRESSION thread 1, PelvarFinishPayment: the 8 bytes after the amount are no longer "
          "zero"}},
    };
    // Each case starts from two fresh clean sessions. Only the start of each listed difference is
    // compared, and the exit code is 1 exactly when there is a regression.
    for (const Case& c : cases) {
        Session a, b;
        c.edit(a, b);
        const Compared got = Compare(a, b);
        EXPECT_EQ(got.diff.regressions, c.regressions) << c.name << "\n" << All(got);
        EXPECT_EQ(got.diff.fixes, c.fixes) << c.name << "\n" << All(got);
        EXPECT_EQ(got.diff.changed, c.changed) << c.name << "\n" << All(got);
        const std::vector<std::string> listed = Listed(got.diff);
        ASSERT_EQ(listed.size(), c.listed.size()) << c.name << "\n" << All(got);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].substr(0, std::string(c.listed[i]).size()), c.listed[i])
                << c.name << "\n"
                << All(got);
        }
        EXPECT_EQ(got.report.exitCode, c.regressions > 0 ? 1 : 0) << c.name;
    }
}

// The rows a call's difference explains are told with it, not counted again.
TEST(SpyDiff, ANewFaultIsOneRegressionWithItsRow) {
    Session a, b;
    At(b, 3).end = "fault";
    const Compared got = Compare(a, b);
    ASSERT_EQ(got.diff.shown.size(), 1u) << All(got);
    const std::string text = All(got);
    EXPECT_NE(text.find("1 regression, 0 fixes, 0 changed, allowed differences not shown"),
              std::string::npos)
        << text;
    // The report tells the faulting call as A's row and B's row together, with the broken check
    // under them, as one regression.
    EXPECT_NE(text.find("  - A  call 3, tid 100: PelvarGetOverallStatus returned \"Inloggad\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  + B  call 3, tid 100: PelvarGetOverallStatus: access violation "
                        "(0xc0000005) at MurroTolvane.vendor.dll+0x1a2b"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  = check commands: PASS -> FAIL"), std::string::npos) << text;
    EXPECT_NE(got.report.junit.find("<failure"), std::string::npos);
}

TEST(SpyDiff, TwoThreadsInterleavedDifferentlyAreTheSameCalls) {
    Session a, b;
    // A: the two threads take turns; B: one runs its calls before the other.
    const std::vector<Step> steps = CleanSteps();
    a.steps.clear();
    b.steps.clear();
    // Only the first eight calls are kept, so there is no PelvarFree. In A they alternate between
    // threads 100 and 200; in B each thread's calls run as a block on thread ids 1100 and 1200.
    // The expected result is no difference.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        Step s = steps[i];
        s.tid = i % 2 == 0 ? 100 : 200;
        a.steps.push_back(s);
    }
    for (long long tid : {100, 200}) {
        for (const Step& s : a.steps) {
            if (s.tid == tid) {
                Step t = s;
                t.tid = tid + 1000;
                b.steps.push_back(t);
            }
        }
    }
    Renumber(a);
    Renumber(b);
    const Compared got = Compare(a, b);
    EXPECT_EQ(got.diff.shown.size(), 0u) << All(got);
    EXPECT_EQ(got.report.exitCode, 0);
}

TEST(SpyDiff, ATraceInPartsIsTheSameAsWhole) {
    const Lines whole = Session().Build();
    const std::string name = "Pos-4711-20261217-090000.part2.drvspy";
    // Nine lines are the five header lines plus the call and return of steps 1 and 2, neither of
    // which releases a string. Step 3's call falls at 1000 + 300 = 1300, the time of the "next"
    // line.
    Lines first(whole.begin(), whole.begin() + 9);
    first.push_back("{\"ev\":\"next\",\"t\":1300,\"to\":\"" + name + "\"}");
    Lines second = {"{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}",
                    "{\"ev\":\"continued\",\"t\":1300,\"from\":\"Pos-4711-20261217-090000."
                    "drvspy\"}"};
    second.insert(second.end(), whole.begin() + 9, whole.end());
    const Compared got =
        Compare(Texts({{"", Text(first)}, {name, Text(second)}}), Texts({{"", Text(whole)}}));
    EXPECT_EQ(got.diff.shown.size(), 0u) << All(got);
}

TEST(SpyDiff, TheTimeFactorIsTheUsers) {
    Session a, b;
    At(b, 5).us = 5000;
    DiffOptions wide;
    // A factor of 200 makes 5000 µs against 50 µs an allowed difference, where the default factor
    // makes it a change.
    wide.timeFactor = 200;
    EXPECT_EQ(Compare(a, b).diff.changed, 1u);
    const Compared got = Compare(a, b, wide);
    EXPECT_EQ(got.diff.changed, 0u) << All(got);
    EXPECT_GT(got.diff.allowed, 0u);
}

TEST(SpyDiff, AThreadOnlyInOneTraceIsAllItsCalls) {
    Session a, b;
    // Two calls on thread 777, which A does not have, are reported as one difference for the whole
    // thread.
    b.steps.insert(b.steps.begin() + 3, Step{0, "PelvarGetOverallStatus", kOut, kStatus, 50, 777});
    b.steps.insert(b.steps.begin() + 5, Step{0, "PelvarGetOverallStatus", kOut, kStatus, 50, 777});
    Renumber(b);
    const Compared got = Compare(a, b);
    ASSERT_EQ(Listed(got.diff), std::vector<std::string>{"CHANGED thread 2: 2 calls only in B"})
        << All(got);
}

// A trace the process cannot hold, in its first reading or its second,
// says so and names the 64-bit DrvSpy where this is the 32-bit one.
TEST(SpyDiff, ATraceTooLargeForTheProcessSaysSo) {
    class Exhausting : public Texts {
    public:
        Exhausting(std::map<std::string, std::string> parts, int failAt)
            : Texts(std::move(parts)), failAt_(failAt) {}
        bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                      std::string& error) override {
            // The n-th ReadPart call on B throws. With failAt 1 and 2 this covers the first and
            // the second reading, and both must end as an out-of-memory refusal that names trace
            // 1.
            if (++reads_ == failAt_) {
                throw std::bad_alloc();
            }
            return Texts::ReadPart(name, take, error);
        }

    private:
        int failAt_, reads_ = 0;
    };
    const std::string text = Text(Session().Build());
    for (const int failAt : {1, 2}) {
        Texts a({{"", text}});
        Exhausting b({{"", text}}, failAt);
        CallTrace ta, tb;
        int failed = -1;
        const TraceReading reading = ReadBothTraces(a, b, ta, tb, failed);
        EXPECT_FALSE(reading.ok) << failAt;
        EXPECT_TRUE(reading.outOfMemory) << failAt;
        EXPECT_EQ(failed, 1) << failAt;
        // The expected message depends on this process's pointer width, 32 or 64 bits.
        EXPECT_EQ(reading.error, TooLargeToRead(static_cast<int>(sizeof(void*) * 8))) << failAt;
    }
    EXPECT_NE(TooLargeToRead(32).find("64-bit DrvSpy.exe"), std::string::npos);
}

// Two traces too different for the exact alignment (two days of another
// host's work) are still compared, and the report says how.
TEST(SpyDiff, FarApartTracesSayTheyWereAlignedByWindows) {
    const char* exports[] = {"PelvarGetOverallStatus", "PelvarLogout", "PelvarReBegin"};
    Session a, b;
    a.steps.clear();
    b.steps.clear();
    unsigned seed = 1;
    // A fixed linear congruential generator makes the 3000 random calls of each side the same on
    // every run.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (long long i = 1; i <= 3000; ++i) {
        a.steps.push_back(Step{i, exports[next() % 3]});
        b.steps.push_back(Step{i, exports[next() % 3]});
    }
    DiffOptions options;
    // A bound of 50 differences on 3000 unrelated calls forces the windowed alignment for thread
    // 1.
    options.align.maxDifferences = 50;
    const Compared got = Compare(a, b, options);
    ASSERT_EQ(got.diff.windowedThreads, std::vector<std::size_t>{1});
    EXPECT_NE(All(got).find("thread 1 differs in more than 50 calls: aligned 256 calls at a time"),
              std::string::npos)
        << All(got).substr(0, 2000);
    EXPECT_GT(got.diff.changed, 0u);
    EXPECT_EQ(got.diff.regressions, 0u);
}

// Far more differences than are listed: each kind is capped, all counted.
TEST(SpyDiff, ManyDifferencesAreCountedAndTheFirstListed) {
    Session a, b;
    a.steps.clear();
    b.steps.clear();
    for (long long i = 1; i <= 300; ++i) {
        a.steps.push_back(Step{i, "PelvarGetOverallStatus", kOut, kStatus});
        b.steps.push_back(Step{i, "PelvarGetOverallStatus", kOut,
                               Replace(kStatus, "Inloggad", "Text " + std::to_string(i))});
    }
    DiffOptions options;
    // All 300 status texts differ, but only 10 per verdict are listed; the other 290 are still
    // counted and summed up in one line.
    options.shownPerVerdict = 10;
    const Compared got = Compare(a, b, options);
    EXPECT_EQ(got.diff.changed, 300u);
    EXPECT_EQ(got.diff.shown.size(), 10u);
    EXPECT_EQ(got.diff.notShown, 290u);
    EXPECT_NE(All(got).find("... and 290 more differences not shown"), std::string::npos);
}

} // namespace
