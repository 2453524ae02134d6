// DrvSpy report --html on a long trace: a day of sales on three threads,
// 200 000 calls with their callbacks and a fault now and then, read and
// reported as the tool does it, then the page made. Prints the time of the
// report alone and with its page, the peak of the bytes allocated, and the
// page's size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "spy/report/ReportText.h"
#include "spy/report/Trace.h"
#include "spy/timeline/TimelinePage.h"

namespace {

// Every allocation of the program carries its size in front of it.
std::size_t gLive = 0;
// The highest value gLive has reached since main last reset this.
std::size_t gPeak = 0;
// The size is stored in a header as wide as max_align_t, so the block handed out keeps malloc's
// alignment.
constexpr std::size_t kFront = alignof(std::max_align_t);

// Throws bad_alloc on failure, as a replacement operator new must.
void* Allocate(std::size_t size) {
    void* block = std::malloc(size + kFront);
    if (!block) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    // Counts the bytes asked for, not the header.
    gLive += size;
    gPeak = gLive > gPeak ? gLive : gPeak;
    return static_cast<char*>(block) + kFront;
}

void Release(void* p) {
    if (p) {
        char* block = static_cast<char*>(p) - kFront;
        // Reads the size back from the header in front of the block and takes it off the live
        // count. Null is ignored.
        gLive -= *reinterpret_cast<std::size_t*>(block);
        std::free(block);
    }
}

constexpr int kCalls = 200000;

// A trace made of 200 000 calls, built in memory rather than written to a file.
std::string DayOfSales() {
    std::string text = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n"
                       "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\","
                       "\"pid\":4711,\"start\":\"2026-12-17T07:00:00Z\",\"bits\":64,"
                       "\"system\":\"10.0.19045\",\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n"
                       "{\"ev\":\"load\",\"t\":0}\r\n"
                       "{\"ev\":\"watch\",\"releases\":true,\"order\":true}\r\n";
    long long t = 100;
    for (int seq = 1; seq <= kCalls; ++seq) {
        // Of every ten calls, the one with seq % 10 == 0 runs on thread 300, the one with seq % 10
        // == 5 on thread 400, and the other eight on 276.
        const int tid = seq % 10 == 0 ? 300 : (seq % 10 == 5 ? 400 : 276);
        // Every fourth call is a payment; the rest are status polls.
        const char* fn = seq % 4 == 0 ? "PelvarFinishPayment" : "PelvarGetOverallStatus";
        const std::string args =
            seq % 4 == 0 ? "{\"amount\":1000000,\"amountText\":\"100.0000\",\"trailing\":"
                           "\"0000000000000000\"}"
                         : "{\"out\":\"0x000000000021f8e8\",\"outValue\":\"0x0\"}";
        text += "{\"ev\":\"call\",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(t) +
                ",\"tid\":" + std::to_string(tid) + ",\"fn\":\"" + fn + "\",\"args\":" + args +
                ",\"apartment\":\"sta\"}\r\n";
        // The call lasts 40 to 339 us, and the return's us holds the same amount.
        t += 40 + seq % 300;
        // Calls 50000, 100000, 150000 and 200000 fault instead of returning, four faults in all.
        if (seq % 50000 == 0) {
            text += "{\"ev\":\"fault\",\"seq\":" + std::to_string(seq) +
                    ",\"t\":" + std::to_string(t) + ",\"tid\":" + std::to_string(tid) +
                    ",\"fn\":\"" + fn +
                    "\",\"code\":\"0xc0000005\",\"name\":\"access violation\",\"address\":"
                    "\"0x1\",\"module\":\"MurroTolvane.vendor.dll\",\"offset\":\"0x1a2b\"}\r\n";
        } else {
            // A poll's return carries a string whose pointer differs for each call.
            text += "{\"ev\":\"return\",\"seq\":" + std::to_string(seq) +
                    ",\"t\":" + std::to_string(t) + ",\"tid\":" + std::to_string(tid) +
                    ",\"fn\":\"" + fn + "\",\"us\":" + std::to_string(40 + seq % 300) +
                    (seq % 4 == 0 ? std::string()
                                  : ",\"string\":{\"ptr\":\"0x" + std::to_string(10000 + seq) +
                                        "\",\"length\":8,\"text\":\"Inloggad\",\"proper\":true}") +
                    "}\r\n";
        }
        // Each payment, faulting ones included, is followed by its callbacks summary.
        if (seq % 4 == 0) {
            text += "{\"ev\":\"callbacks\",\"t\":" + std::to_string(t) +
                    ",\"tid\":2222,\"count\":12,\"first\":\"10,00 kr\",\"last\":\"100,00 kr\","
                    "\"firstT\":" +
                    std::to_string(t) + ",\"lastT\":" + std::to_string(t) +
                    ",\"maxHostUs\":120,\"totalHostUs\":1400,\"afterFree\":0,\"improper\":0,"
                    "\"released\":0}\r\n";
        }
        t += 20000; // the next customer
    }
    // The unload reports the full count of calls.
    text += "{\"ev\":\"unload\",\"t\":" + std::to_string(t) +
            ",\"freed\":false,\"calls\":" + std::to_string(kCalls) + ",\"unreleased\":0}\r\n";
    return text;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

// Every new and delete in the program goes through Allocate and Release, so gLive counts all of
// its C++ heap bytes.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
// The sized forms are replaced too, so a sized delete also reaches Release.
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

int main() {
    // The trace text is made before measuring, so its bytes are in before and do not count toward
    // either peak.
    const std::string text = DayOfSales();
    const double traceMiB = static_cast<double>(text.size()) / (1 << 20);
    const std::string what = "DrvSpy report --html, " + Grouped(kCalls) + " calls (" +
                             Number(traceMiB, " MiB") + " trace)";

    // The report as the tool reads and judges it, then its page from the
    // same trace: the page's cost is what comes on top of the report.
    const std::size_t before = gLive;
    // Resetting the peak to the live count means the peak counts only what the report and the page
    // add.
    gPeak = gLive;
    auto start = std::chrono::steady_clock::now();
    double alone = 0, pageSeconds = 0;
    std::size_t peakAlone = 0, pageBytes = 0;
    {
        Trace trace;
        // The copy handed over is counted in the report's peak.
        AppendTracePart(trace, std::string(text));
        const SpyReport report = MakeSpyReport(trace, "bench", "day.drvspy", 0);
        alone = Seconds(start);
        // The report's peak is taken before the page is made.
        peakAlone = gPeak - before;
        start = std::chrono::steady_clock::now();
        // The page is made from the same trace, with the result of checking it.
        const std::string page = MakeTimelinePage(trace, CheckTrace(trace), "bench", "day.drvspy");
        pageSeconds = Seconds(start);
        pageBytes = page.size();
        if (report.text.empty() || page.empty()) {
            return 1;
        }
    }
    const double withPage = alone + pageSeconds;
    // Read after the block ends; the peak still includes the page's allocations.
    const std::size_t peakWithPage = gPeak - before;

    Figure(what + ": time", "report alone " + Duration(alone),
           Duration(withPage) + " (the page " + Duration(pageSeconds) + ")",
           Number(withPage / alone, "x"), "-", "-");
    Figure(what + ": peak memory", "report alone " + Number(peakAlone / 1048576.0, " MiB"),
           Number(peakWithPage / 1048576.0, " MiB"),
           Number(static_cast<double>(peakWithPage) / static_cast<double>(peakAlone), "x"), "-",
           "-");
    const double pageMiB = static_cast<double>(pageBytes) / 1048576.0;
    // The page must stay under 4 MiB for this figure to count as met.
    Figure(what + ": the page", "the trace " + Number(traceMiB, " MiB"), Number(pageMiB, " MiB"),
           Number(pageMiB / traceMiB, "x"), "under 4 MiB", Met(pageMiB < 4));
    return 0;
}
