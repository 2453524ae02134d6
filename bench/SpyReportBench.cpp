// DrvSpy report of one full part of a trace, 64 MiB of a POS program's day
// as the stand-in writes it, beside jq reading the same file for the one
// question a technician would ask it first (the calls that took over 2 s).
// Wall time, median of five, the two taking turns.
//   bench_spy_report [FOLDER]   (the trace is written there; default /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "contract/DriverText.h"
#include "spy/report/ReportText.h"

namespace {

// The trace fills one part of the same 64 MiB limit the tool's traces are cut at.
constexpr std::size_t kPartBytes = 64u << 20;
// An odd count, so Median picks a real middle value.
constexpr int kRounds = 5;

// Sale after sale until the part is full, as the stand-in writes them; a
// few slow payments for jq's question to find.
std::string Day(long long& calls) {
    // Opening lines of part 1: the format, header, load, vendor and watch.
    std::string text = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n"
                       "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\","
                       "\"pid\":4711,\"start\":\"2026-12-17T09:00:00Z\",\"bits\":64,"
                       "\"system\":\"10.0.19045\",\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n"
                       "{\"ev\":\"load\",\"t\":0}\r\n"
                       "{\"ev\":\"vendor\",\"t\":10,\"path\":\"C:\\\\Kassa\\\\MurroTolvane.vendor."
                       "dll\",\"size\":1,\"sha256\":\"00\",\"fileVersion\":null,"
                       "\"productVersion\":null,\"bits\":64,\"loadMs\":1}\r\n"
                       "{\"ev\":\"watch\",\"releases\":true,\"order\":true}\r\n";
    long long t = 0, seq = 0, sale = 0;
    // Every line ends with CRLF, as in the traces the tool writes.
    auto line = [&](const std::string& l) { text += l + "\r\n"; };
    // Each call moves the clock 90 before it and its own duration after it. The return's time
    // minus the call's time then equals us.
    auto call = [&](const std::string& fn, const std::string& args, const std::string& extra,
                    long long us) {
        ++seq;
        line("{\"ev\":\"call\",\"seq\":" + std::to_string(seq) +
             ",\"t\":" + std::to_string(t += 90) + ",\"tid\":276,\"fn\":\"" + fn +
             "\",\"args\":" + args + ",\"apartment\":\"sta\"}");
        line("{\"ev\":\"return\",\"seq\":" + std::to_string(seq) +
             ",\"t\":" + std::to_string(t += us) + ",\"tid\":276,\"fn\":\"" + fn +
             "\",\"us\":" + std::to_string(us) + extra + "}");
    };
    const std::string out = "{\"out\":\"0x000000000021f8e8\",\"outValue\":\"0x0\"}";
    // Sales go on until fewer than 4096 bytes are left under the part limit.
    while (text.size() + 4096 < kPartBytes) {
        char ptr[32];
        // Pointers cycle through 300 addresses. Each sale's single pointer is released in that
        // same sale.
        std::snprintf(ptr, sizeof ptr, "0x%016llx", 0x34c000ull + 0x40ull * (sale % 300));
        call("PelvarGetOverallStatus", out,
             ",\"string\":{\"ptr\":\"" + std::string(ptr) +
                 "\",\"length\":8,\"text\":\"Inloggad\",\"proper\":true}",
             40 + sale % 50);
        // Sale 1 gives amount 17919 and amount text "1.1919".
        const long long amount = 10000 + (sale * 7919) % 5000000;
        call("PelvarFinishPayment",
             "{\"amount\":" + std::to_string(amount) + ",\"amountText\":\"" +
                 std::to_string(amount / 10000) + "." + std::to_string(1000 + amount % 1000) +
                 "\",\"trailing\":\"0000000000000000\"}",
             "", sale % 5000 == 4999 ? 2'600'000 : 900 + sale % 400);
        line("{\"ev\":\"callbacks\",\"t\":" + std::to_string(t) +
             ",\"tid\":2222,\"count\":12,\"first\":\"10,00 kr\",\"last\":\"" +
             std::to_string(amount / 10000) +
             ",00 kr\",\"maxHostUs\":120,\"totalHostUs\":1400,"
             "\"afterFree\":0,\"improper\":0,\"released\":0}");
        line("{\"ev\":\"released\",\"t\":" + std::to_string(t) + ",\"count\":1,\"ptrs\":[\"" +
             std::string(ptr) + "\"]}");
        ++sale;
    }
    // Names a part 2 that is never written. File refuses any part but the first.
    line("{\"ev\":\"next\",\"t\":" + std::to_string(t) +
         ",\"to\":\"Pos-4711-20261217-090000.part2.drvspy\"}");
    // Two calls per sale.
    calls = seq;
    return text;
}

// The file a piece at a time, as DrvSpy reads it.
class File : public TraceSource {
public:
    explicit File(std::string path) : path_(std::move(path)) {}

    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        // Only the first part exists; any named part fails with "not written".
        if (!name.empty()) {
            error = "not written";
            return false;
        }
        std::FILE* file = std::fopen(path_.c_str(), "rb");
        if (!file) {
            error = "cannot open";
            return false;
        }
        // Pieces of 1 MiB, as the tool takes them.
        std::vector<char> piece(1 << 20);
        for (std::size_t got; (got = std::fread(piece.data(), 1, piece.size(), file)) > 0;) {
            take(std::string_view(piece.data(), got));
        }
        std::fclose(file);
        return true;
    }

    // The name is ignored, since this source has only the one file.
    std::string ReadPartAgain(const std::string&, std::size_t offset, std::size_t length) override {
        std::string text(length, '\0');
        std::FILE* file = std::fopen(path_.c_str(), "rb");
        if (!file) {
            return {};
        }
        std::fseek(file, static_cast<long>(offset), SEEK_SET);
        text.resize(std::fread(text.data(), 1, length, file));
        std::fclose(file);
        return text;
    }

private:
    std::string path_;
};

// Wall time of one call of run.
double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts the copy and takes the middle value, the third of five. It is called only with values
// present.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // The trace goes to FOLDER, or to /tmp when none is given.
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const std::string path = folder + "/Pos-4711-20261217-090000.drvspy";
    long long calls = 0;
    {
        const std::string text = Day(calls);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
            std::fclose(file) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 2;
        }
    }
    // Prints each return event over 2 000 000 us, with the output thrown away. The path is
    // single-quoted for the shell.
    const std::string jq =
        "jq -c 'select(.ev == \"return\" and .us > 2000000)' '" + path + "' > /dev/null";
    // Without jq the report's time stands alone.
    const bool haveJq = std::system("command -v jq > /dev/null 2>&1") == 0;
    std::vector<double> ours, theirs;
    // The tool and jq take turns each round, so any drift in the machine's speed falls on both.
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(Seconds([&] {
            File file(path);
            // Each round reads the file afresh into a new trace.
            Trace trace;
            const TraceReading reading = ReadTrace(file, trace);
            if (!reading.ok) {
                std::fprintf(stderr, "not read: %s\n", reading.error.c_str());
                std::exit(2);
            }
            // An empty report counts as a failed run.
            if (MakeSpyReport(trace, "DrvSpy", path, 0).text.empty()) {
                std::exit(2);
            }
        }));
        if (!haveJq) {
            continue;
        }
        theirs.push_back(Seconds([&] {
            if (std::system(jq.c_str()) != 0) {
                std::fprintf(stderr, "jq failed: %s\n", jq.c_str());
                std::exit(2);
            }
        }));
    }
    // The trace is removed before the figures are printed.
    std::remove(path.c_str());
    const double report = Median(ours);
    const std::string what =
        "DrvSpy report of one 64 MiB part (" + GroupedNumber(calls) + " calls), every row judged";
    if (!haveJq) {
        // Without jq only the report's median time is shown.
        Figure(what, "jq is not installed", Duration(report), "-", "-", "-");
        return 0;
    }
    const double query = Median(theirs);
    // The ratio is the report's median time over jq's.
    Figure(what, "jq, the calls over 2 s: " + Duration(query), Duration(report),
           Number(report / query, "x"), "-", "-");
    return 0;
}
