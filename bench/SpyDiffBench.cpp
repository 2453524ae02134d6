// DrvSpy diff of two traces of a POS program's day, 200 000 calls each,
// beside GNU diff of the same two files: the time and the peak memory of
// each, and the diff's peak against what `DrvSpy report` holds for the
// larger trace. B is A run again (other pointers, times, thread id and
// durations) with a few calls planted different; the diff must find those.
//   bench_spy_diff [CALLS]             the figures (default 200 000)
//   bench_spy_diff --diff A B          (the child that diffs)
//   bench_spy_diff --report A          (the child that reports)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "contract/DriverText.h"
#include "spy/diff/Diff.h"
#include "spy/report/ReportText.h"

namespace {

// Part size limit of 64 MiB (67 108 864 bytes). Line() starts a new part before a line would pass
// it, so a long day can span several files.
constexpr std::size_t kPartBytes = 64u << 20;

// What the second run plants: counted by the diff as these verdicts.
struct Planted {
    // Counts of each kind of planted change. main expects faults + failures regressions and texts
    // + inserted changes in the diff's summary line.
    long long faults = 0, failures = 0, texts = 0, inserted = 0;
};

// One trace of calls calls, written as the stand-in writes it.
class Writer {
public:
    // Start() runs at once, so part 1's opening lines come before any call.
    Writer(std::string name, bool second) : name_(std::move(name)), second_(second) { Start(); }

    // calls: about how many; sales: exactly how many, when not 0 (the
    // second run makes the first's). Returns the sales made.
    long long Day(long long calls, long long sales, Planted& planted) {
        // With sales set, the loop makes exactly that many sales. Otherwise it stops once seq_
        // reaches calls. seq_ is only checked between sales, and one sale adds five or more calls,
        // so the total can pass calls by a few.
        long long sale = 0;
        while (sales > 0 ? sale < sales : seq_ < calls) {
            Sale(sale++, planted);
        }
        // Closing free call, its return, the free event and the unload. The unload carries seq_ as
        // the total number of calls made.
        Line("{\"ev\":\"call\",\"seq\":" + std::to_string(++seq_) + ",\"t\":" + T() +
             ",\"tid\":" + Tid() + ",\"fn\":\"PelvarFree\",\"args\":{},\"apartment\":\"sta\"}");
        Line("{\"ev\":\"return\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() +
             ",\"tid\":" + Tid() + ",\"fn\":\"PelvarFree\",\"us\":30}");
        Line("{\"ev\":\"free\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() + "}");
        Line("{\"ev\":\"unload\",\"t\":" + T() +
             ",\"freed\":true,\"calls\":" + std::to_string(seq_) + ",\"unreleased\":0}");
        // The last part is stored without a "next" line. parts_ now holds every part in order.
        parts_.push_back(std::move(text_));
        return sale;
    }

    // The files, written into folder; their names, the first first.
    std::vector<std::string> Write(const std::string& folder) const {
        // Part i+1 is named as the "next" and "continued" lines name it, so the tool can follow
        // the chain from the first file.
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            paths.push_back(folder + "/" + PartName(i + 1));
            std::FILE* file = std::fopen(paths.back().c_str(), "wb");
            if (!file ||
                std::fwrite(parts_[i].data(), 1, parts_[i].size(), file) != parts_[i].size() ||
                std::fclose(file) != 0) {
                std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
                // A part that cannot be written ends the bench with 2, the same code a child uses
                // for an unreadable trace.
                std::exit(2);
            }
        }
        return paths;
    }

private:
    std::string PartName(std::size_t part) const {
        // Part 1 is name_.drvspy; part 3 is name_.part3.drvspy.
        return part == 1 ? name_ + ".drvspy" : name_ + ".part" + std::to_string(part) + ".drvspy";
    }

    // Each event advances the clock by 137 in the first run and by 151 in the second. Every
    // timestamp after 0 therefore differs between the runs.
    std::string T() { return std::to_string(t_ += second_ ? 151 : 137); }
    std::string Tid() const { return second_ ? "5120" : "276"; }
    // Cycles through 300 addresses 0x40 apart, from a base that differs per run. In the first run,
    // the first pointer is 0x34c000 + 0x40 = "0x0034c040". The largest value still fits the
    // eight-digit format and the buffer.
    std::string Ptr() {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08llx",
                      (second_ ? 0x7a0000ull : 0x34c000ull) + 0x40ull * (++ptrs_ % 300));
        return text;
    }

    // Each call gets the next seq_. A faulting call writes a fault event in place of its return,
    // so that call has no return line.
    void CallReturn(const std::string& fn, const std::string& args, const std::string& extra,
                    bool fault = false) {
        ++seq_;
        Line("{\"ev\":\"call\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() + ",\"tid\":" +
             Tid() + ",\"fn\":\"" + fn + "\",\"args\":" + args + ",\"apartment\":\"sta\"}");
        if (fault) {
            Line("{\"ev\":\"fault\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() +
                 ",\"tid\":" + Tid() + ",\"fn\":\"" + fn +
                 "\",\"code\":\"0xc0000005\",\"name\":\"access violation\",\"address\":"
                 "\"0x10001a2b\",\"module\":\"MurroTolvane.vendor.dll\",\"offset\":\"0x1a2b\"}");
            return;
        }
        // The second run's durations differ, within the default factor.
        const long long us = 20 + seq_ % 90 + (second_ ? seq_ % 40 : 0);
        // For example, seq 100 takes 20 + 10 = 30 us in the first run and 30 + 20 = 50 us in the
        // second.
        Line("{\"ev\":\"return\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() + ",\"tid\":" +
             Tid() + ",\"fn\":\"" + fn + "\",\"us\":" + std::to_string(us) + extra + "}");
    }

    // Takes a fresh pointer and queues it in pending_, so the sale's released event lists it.
    // length is the byte count of text as passed, escapes included.
    std::string Status(const std::string& text) {
        const std::string ptr = Ptr();
        pending_.push_back(ptr);
        return ",\"string\":{\"ptr\":\"" + ptr + "\",\"length\":" + std::to_string(text.size()) +
               ",\"text\":\"" + text + "\",\"proper\":true}";
    }

    // A sale: polls of the status, the payment, the money report; every
    // so many sales a new one begins. The second run differs where planted.
    void Sale(long long sale, Planted& planted) {
        // All calls in a sale share the same output-argument text in both runs, so only what is
        // planted differs.
        const std::string out = "{\"out\":\"0x0019f8e8\",\"outValue\":\"0x0\"}";
        // Only the second run plants, on sales 4999, 9999, 14999 and so on.
        const bool plant = second_ && sale % 5000 == 4999;
        for (int poll = 0; poll < 3; ++poll) {
            // Of the planted sales, only those with sale % 10000 == 9999 fault, and only on the
            // second poll. The third poll still carries its planted text.
            const bool faults = plant && poll == 1 && sale % 10000 == 9999;
            const bool text = plant && poll == 2;
            if (faults) {
                ++planted.faults;
                CallReturn("PelvarGetOverallStatus", out, "", true);
            } else {
                CallReturn("PelvarGetOverallStatus", out,
                           Status(text ? "Kassett 2 n\\u00e4stan tom" : "Inloggad"));
                // A bool adds 1 only when this poll's text was planted.
                planted.texts += text;
            }
        }
        // The planted extra poll is a call the first run does not have at this point of the sale.
        if (plant) {
            ++planted.inserted;
            CallReturn("PelvarGetOverallStatus", out, Status("Inloggad"));
        }
        // The amount depends only on the sale number, so both runs agree. Sale 1 gives 10000 +
        // 7919 = 17919, written as "1.0000".
        const long long amount = 10000 + (sale * 7919) % 5000000;
        CallReturn("PelvarFinishPayment",
                   "{\"amount\":" + std::to_string(amount) + ",\"amountText\":\"" +
                       std::to_string(amount / 10000) +
                       ".0000\",\"trailing\":\"0000000000000000\"}",
                   "");
        // The callbacks summary is the same in both runs apart from its time.
        Line("{\"ev\":\"callbacks\",\"t\":" + T() +
             ",\"tid\":2222,\"count\":12,\"first\":\"10,00 "
             "kr\",\"last\":\"20,00 kr\",\"firstT\":1,\"lastT\":2,\"maxHostUs\":120,"
             "\"totalHostUs\":1400,\"afterFree\":0,\"improper\":0,\"released\":0}");
        // The money text varies with sale % 200 but not with the run.
        CallReturn("PelvarGetMoneyStatus", out,
                   Status("100:O45,200:L8,500:O30,1000:H" + std::to_string(sale % 200) +
                          ",;2000:O12,5000:H41,10000:O20,"));
        // Every pointer handed out in this sale, joined as a JSON array of strings. With a planted
        // sale this is five: three polls, the extra poll and the money status.
        std::string ptrs;
        for (const std::string& ptr : pending_) {
            if (!ptrs.empty()) {
                ptrs += ',';
            }
            ptrs += '"';
            ptrs += ptr;
            ptrs += '"';
        }
        Line("{\"ev\":\"released\",\"t\":" + T() + ",\"count\":" + std::to_string(pending_.size()) +
             ",\"ptrs\":[" + ptrs + "]}");
        // Emptied so the next sale's release lists only its own pointers.
        pending_.clear();
        if (sale % 50 == 0) {
            // The first run always reports -1. In the second, a sale with sale % 20000 == 10000
            // (10000, 30000, ...) reports 0, and that is counted as a failure.
            const bool fails = plant || (second_ && sale % 20000 == 10000);
            planted.failures += fails;
            CallReturn("PelvarReBegin", "{}", fails ? ",\"result\":0" : ",\"result\":-1");
        }
    }

    void Start() {
        // parts_ holds only finished parts, so the part being started is one past them.
        const std::size_t part = parts_.size() + 1;
        text_ =
            "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":" + std::to_string(part) + "}\r\n";
        // Only part 1 carries the header, the load, the vendor and the watch lines. The pid, start
        // and file version differ by run. A later part opens with a "continued" line naming the
        // part before it.
        if (part == 1) {
            text_ += "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":" +
                     std::string(second_ ? "6120" : "4711") + ",\"start\":\"2026-12-1" +
                     (second_ ? "8" : "7") +
                     "T09:00:00Z\",\"bits\":32,\"system\":\"10.0.19045\",\"decimal\":\",\","
                     "\"spy\":\"1.0.0\"}\r\n"
                     "{\"ev\":\"load\",\"t\":0}\r\n"
                     "{\"ev\":\"vendor\",\"t\":10,\"path\":\"C:\\\\Kassa\\\\MurroTolvane.vendor."
                     "dll\",\"size\":1,\"sha256\":\"00\",\"fileVersion\":\"2.1.0." +
                     (second_ ? "8" : "7") +
                     "\",\"productVersion\":null,\"bits\":32,\"loadMs\":1}\r\n"
                     "{\"ev\":\"watch\",\"releases\":true}\r\n";
        } else {
            text_ += "{\"ev\":\"continued\",\"t\":" + T() + ",\"from\":\"" + PartName(part - 1) +
                     "\"}\r\n";
        }
    }

    void Line(const std::string& line) {
        // Leaves 200 bytes of room so the "next" line itself fits under the limit. Part
        // parts_.size() + 1 is the one being filled, so "next" names parts_.size() + 2; from part
        // 1 it names .part2.
        if (text_.size() + line.size() + 200 > kPartBytes) {
            text_ += "{\"ev\":\"next\",\"t\":" + T() + ",\"to\":\"" + PartName(parts_.size() + 2) +
                     "\"}\r\n";
            parts_.push_back(std::move(text_));
            Start();
        }
        text_ += line;
        text_ += "\r\n";
    }

    // Base of every part's file name.
    std::string name_;
    // Chooses the second run's times, thread, pointers, durations and plants.
    bool second_;
    std::vector<std::string> parts_;
    std::string text_;
    // Pointers handed out since the last released event.
    std::vector<std::string> pending_;
    // Call number, clock and pointer counter, each running across all parts of the trace.
    long long seq_ = 0, t_ = 0, ptrs_ = 0;
};

// A trace's files as the tool reads them: a piece at a time.
class Files : public TraceSource {
public:
    // path is the first part's file; every later part is looked for in the same folder.
    explicit Files(std::string path) : path_(std::move(path)) {}

    // Hands the file to take in pieces of up to 1 MiB, so the whole part is never held here at
    // once.
    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        std::FILE* file = std::fopen(PathOf(name).c_str(), "rb");
        if (!file) {
            error = "cannot open";
            return false;
        }
        std::vector<char> piece(1 << 20);
        for (std::size_t got; (got = std::fread(piece.data(), 1, piece.size(), file)) > 0;) {
            take(std::string_view(piece.data(), got));
        }
        std::fclose(file);
        return true;
    }

    // Returns up to length bytes from offset, fewer at the end of the file. It returns empty if
    // the file cannot be opened or the seek fails.
    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        std::string bytes(length, '\0');
        std::FILE* file = std::fopen(PathOf(name).c_str(), "rb");
        if (!file || std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
            if (file) {
                std::fclose(file);
            }
            return {};
        }
        bytes.resize(std::fread(bytes.data(), 1, length, file));
        std::fclose(file);
        return bytes;
    }

private:
    std::string PathOf(const std::string& name) const {
        // An empty name means the first part itself. Otherwise the name replaces whatever follows
        // the last '/' in path_, e.g. "/tmp/d/X.drvspy" with "X.part2.drvspy" gives
        // "/tmp/d/X.part2.drvspy".
        return name.empty() ? path_ : path_.substr(0, path_.rfind('/') + 1) + name;
    }

    std::string path_;
};

struct Run {
    double seconds = 0;
    double peakBytes = 0;
    // Stays -1 when the child did not exit normally, such as when it was killed by a signal.
    int exitCode = -1;
};

// A program to its end, its output to out (or nowhere), timed, with its
// peak resident memory.
Run Spawn(const std::vector<std::string>& args, const std::string& out) {
    // The time covers the fork and exec as well as the program's run.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The child's stdout goes to out, or to /dev/null when out is empty.
        std::FILE* to = std::freopen(out.empty() ? "/dev/null" : out.c_str(), "w", stdout);
        (void)to;
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // execvp searches PATH when argv[0] has no slash. 127 marks an exec that failed.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the resource use of this one child, so each run's peak is its own. ru_maxrss is
    // counted in kilobytes on Linux, hence the factor of 1024.
    wait4(child, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Mib(double bytes) {
    // Bytes shown in MiB, 2^20 bytes each.
    return Number(bytes / (1 << 20), " MiB");
}

int DiffChild(const std::string& a, const std::string& b) {
    Files fa(a), fb(b);
    CallTrace ta, tb;
    int failed = 0;
    // failed tells which trace could not be read: 0 means the first, so the message names a,
    // otherwise b.
    const TraceReading reading = ReadBothTraces(fa, fb, ta, tb, failed);
    if (!reading.ok) {
        std::fprintf(stderr, "%s: %s\n", failed == 0 ? a.c_str() : b.c_str(),
                     reading.error.c_str());
        return 2;
    }
    const TraceDiff diff = DiffTraces(ta, tb);
    const DiffReport report = MakeDiffReport(ta, tb, diff, {}, "DrvSpy", a, b, 0);
    std::fwrite(report.text.data(), 1, report.text.size(), stdout);
    // The report's exit code becomes the child's. main looks for 1 from traces that differ.
    return report.exitCode;
}

int ReportChild(const std::string& a) {
    Files files(a);
    Trace trace;
    // Only trace A is read, so this child's peak can be set beside the diff's.
    const TraceReading reading = ReadTrace(files, trace);
    if (!reading.ok) {
        std::fprintf(stderr, "%s: %s\n", a.c_str(), reading.error.c_str());
        return 2;
    }
    const SpyReport report = MakeSpyReport(trace, "DrvSpy", a, 0);
    std::fwrite(report.text.data(), 1, report.text.size(), stdout);
    return report.exitCode;
}

// The numbers of the summary line: "N regressions, M fixes, K changed".
bool SummaryIs(const std::string& text, long long regressions, long long fixes, long long changed) {
    // Singular words are used when a count is 1. For example, (3, 0, 12) gives "3 regressions, 0
    // fixes, 12 changed", which may appear anywhere in text.
    const std::string want = std::to_string(regressions) +
                             (regressions == 1 ? " regression, " : " regressions, ") +
                             std::to_string(fixes) + (fixes == 1 ? " fix, " : " fixes, ") +
                             std::to_string(changed) + " changed";
    return text.find(want) != std::string::npos;
}

// Returns an empty string when the file cannot be opened.
std::string ReadAll(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file) {
        char piece[65536];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;) {
            text.append(piece, got);
        }
        std::fclose(file);
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // Run as a child by Spawn, the program does the diff or the report and exits.
    if (argc == 4 && std::string(argv[1]) == "--diff") {
        return DiffChild(argv[2], argv[3]);
    }
    if (argc == 3 && std::string(argv[1]) == "--report") {
        return ReportChild(argv[2]);
    }
    // atoll gives 0 for text that is not a number.
    const long long calls = argc > 1 ? std::atoll(argv[1]) : 200'000;
    // mkdtemp fills in the Xs in place, so the template must be a writable array.
    char folderTemplate[] = "/tmp/bench-spy-diff-XXXXXX";
    const char* made = mkdtemp(folderTemplate);
    if (!made) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string folder = made;
    // ignored takes the first run's counts, which stay zero because only the second run plants.
    Planted planted, ignored;
    std::vector<std::string> a, b;
    long long sales = 0;
    {
        // Each writer lives in its own block, so its parts are freed once written, before the next
        // day is built.
        Writer first("Pos-4711-20261217-090000", false);
        sales = first.Day(calls, 0, ignored);
        a = first.Write(folder);
    }
    {
        Writer second("Pos-6120-20261218-090000", true);
        // The second run makes as many sales as the first, so the two traces line up sale by sale.
        second.Day(calls, sales, planted);
        b = second.Write(folder);
    }
    // GNU diff takes one file each: the parts one after the other.
    std::string wholeA = a.front(), wholeB = b.front();
    // With one part each, GNU diff is given the part files themselves.
    if (a.size() > 1 || b.size() > 1) {
        wholeA = folder + "/a.whole";
        wholeB = folder + "/b.whole";
        for (const auto& [parts, whole] :
             {std::make_pair(&a, &wholeA), std::make_pair(&b, &wholeB)}) {
            std::string text;
            for (const std::string& part : *parts) {
                text += ReadAll(part);
            }
            std::FILE* file = std::fopen(whole->c_str(), "wb");
            if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
                std::fclose(file) != 0) {
                return 2;
            }
        }
    }
    // The children are this same program, started again in child mode.
    const std::string self = argv[0];
    const std::string out = folder + "/diff.txt";
    // The three runs happen one after another, so none competes with another for the machine.
    const Run ours = Spawn({self, "--diff", a.front(), b.front()}, out);
    const Run report = Spawn({self, "--report", a.front()}, "");
    const Run gnu = Spawn({"diff", wholeA, wholeB}, "");
    const std::string text = ReadAll(out);
    // Planted: each fault and failed result a regression; each other text a
    // change, each inserted poll a change (next to the text's when in the
    // same sale: both in one run of calls); the rows a fault and a failure
    // explain are told with them.
    const bool found = ours.exitCode == 1 && SummaryIs(text, planted.faults + planted.failures, 0,
                                                       planted.texts + planted.inserted);
    const std::string what = "DrvSpy diff, two traces of " + GroupedNumber(calls) + " calls";
    // The summary line ends in " changed, allowed". Its start is just past the newline before it,
    // or 0 when there is none.
    const std::size_t summary = text.find(" changed, allowed");
    const std::size_t from = text.rfind('\n', summary) + 1;
    std::printf("trace A %zu part(s), B %zu; DrvSpy report of A alone %.2f s; GNU diff exit code "
                "%d; ours %d: %s\n",
                a.size(), b.size(), report.seconds, gnu.exitCode, ours.exitCode,
                summary == std::string::npos ? "no summary"
                                             : text.substr(from, summary - from).c_str());
    Figure(what + ": GNU diff vs ours, time", Duration(gnu.seconds), Duration(ours.seconds),
           Number(ours.seconds / gnu.seconds, "x the time"), "-", "-");
    Figure(what + ": GNU diff vs ours, peak memory", Mib(gnu.peakBytes), Mib(ours.peakBytes),
           Number(ours.peakBytes / gnu.peakBytes, "x"), "-", "-");
    // Must stay within 5% of the report's peak for the figure to count as met.
    const double share = ours.peakBytes / report.peakBytes;
    Figure(what + ": peak memory, DrvSpy report of the larger vs the diff", Mib(report.peakBytes),
           Mib(ours.peakBytes), Number(share, "x"), "<= 1.05x", Met(share <= 1.05));
    Margin("diff memory / report's", share);
    Figure(what + ": found what was planted", "-", found ? "yes" : "no", "-", "yes", Met(found));
    // The parts are removed in every case.
    for (const std::string& path : a) {
        std::remove(path.c_str());
    }
    for (const std::string& path : b) {
        std::remove(path.c_str());
    }
    if (found) {
        // When the plants were not found, diff.txt and its folder are kept so the output can be
        // read.
        std::remove(out.c_str());
    } else {
        std::fprintf(stderr, "the diff's output: %s\n", out.c_str());
    }
    // The whole files exist only when one of the traces had more than one part.
    if (wholeA != a.front()) {
        std::remove(wholeA.c_str());
        std::remove(wholeB.c_str());
    }
    if (found) {
        rmdir(folder.c_str());
    }
    return found ? 0 : 1;
}
