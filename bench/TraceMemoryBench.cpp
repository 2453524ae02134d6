// What DrvSpy's report holds while it reads a long trace: a trace generated
// as the stand-in writes one (every export called and returned, callbacks,
// releases; parts of 64 MiB naming the next), read and reported the way
// `DrvSpy report` does it, the bytes allocated counted. Prints the peak of
// the reader's and the checks' allocations against the trace's size.
//   bench_trace_memory [MiB [FOLDER]]   (default 64 MiB; with FOLDER the trace's
//                                        files are written there instead, for DrvSpy report)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "spy/report/ReportText.h"
#include "spy/report/Trace.h"

namespace {

// Every allocation of the program carries its size in front of it.
std::size_t gLive = 0;
// The highest value gLive has reached. main sets it to the live total before measuring, so the
// peak counts from that point.
std::size_t gPeak = 0;
// Bytes kept in front of each block for its size; using the largest fundamental alignment keeps
// the returned pointer as aligned as malloc's.
constexpr std::size_t kFront = alignof(std::max_align_t);

// Allocates size plus the front, records size there and returns the address after it. Only size is
// added to gLive, so the figures count what the program asked for. Failure throws std::bad_alloc,
// as the plain operator new must.
void* Allocate(std::size_t size) {
    void* block = std::malloc(size + kFront);
    if (!block) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    gLive += size;
    if (gLive > gPeak) {
        gPeak = gLive;
    }
    return static_cast<char*>(block) + kFront;
}

// Steps back over the front, subtracts the size recorded there and frees the whole block; null is
// ignored.
void Release(void* p) {
    if (!p) {
        return;
    }
    char* block = static_cast<char*>(p) - kFront;
    gLive -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

// Once a part would grow past this, Line starts the next part.
constexpr std::size_t kPartBytes = 64u << 20;

// A POS program's day, sale after sale, as the stand-in writes it.
class Writer {
public:
    explicit Writer(std::size_t total) : total_(total) { StartPart(); }

    // Ends the trace with a free event and an unload event whose call count is the last sequence
    // number, then hands over every part, the last one included. The text is moved out, so main
    // calls it once, after the last Sale.
    std::vector<std::string> Finish() {
        Line("{\"ev\":\"free\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() + "}");
        Line("{\"ev\":\"unload\",\"t\":" + T() +
             ",\"freed\":true,\"calls\":" + std::to_string(seq_) + ",\"unreleased\":0}");
        parts_.push_back(std::move(text_));
        return std::move(parts_);
    }

    // Counts event lines only, and main checks it between whole sales, so the trace reaches at
    // least the size asked for, plus part of one sale.
    bool Full() const { return written_ >= total_; }

    // Writes one sale: a status call, a payment, a batch of callbacks, a money status call, a
    // release of two string addresses, and a ReBegin on every 50th sale. sale_ starts at 0, so the
    // first sale gets a ReBegin too.
    void Sale() {
        const std::string out = "{\"out\":\"0x000000000021f8e8\",\"outValue\":\"0x0\"}";
        CallReturn("PelvarGetOverallStatus", out,
                   ",\"string\":{\"ptr\":\"" + Ptr() +
                       "\",\"length\":8,\"text\":\"Inloggad\","
                       "\"proper\":true}");
        // sale 0 gives 10000 and sale 1 gives 10000 + 7919 = 17919; the amount always stays
        // between 10000 and 5009999.
        const long long amount = 10000 + (sale_ * 7919) % 5000000;
        // Four digits after a full stop: 17919 becomes "1.7919", and 10000 becomes "1.0000".
        const std::string amountText =
            std::to_string(amount / 10000) + "." + Digits(amount % 10000, 4);
        CallReturn("PelvarFinishPayment",
                   "{\"amount\":" + std::to_string(amount) + ",\"amountText\":\"" + amountText +
                       "\",\"trailing\":\"0000000000000000\"}",
                   "");
        Line("{\"ev\":\"callbacks\",\"t\":" + T() +
             ",\"tid\":2222,\"count\":12,\"first\":\"10,00 kr\",\"last\":\"" +
             std::to_string(amount / 10000) + ",00 kr\",\"firstT\":" + T() + ",\"lastT\":" + T() +
             ",\"maxHostUs\":120,\"totalHostUs\":1400,\"afterFree\":0,\"improper\":0,"
             "\"released\":0}");
        const std::string money = "100:O45,200:L8,500:O30,1000:H" + std::to_string(sale_ % 200) +
                                  ",;2000:O12,5000:H41,10000:O20,20000:L3,50000:E0,";
        CallReturn("PelvarGetMoneyStatus", out,
                   ",\"string\":{\"ptr\":\"" + Ptr() +
                       "\",\"length\":" + std::to_string(money.size()) + ",\"text\":\"" + money +
                       "\",\"proper\":true}");
        // ptrs_ has just advanced twice in this sale, so -2 and -1 stay non-negative: with ptrs_
        // at 7 they name slots 5 and 6.
        Line("{\"ev\":\"released\",\"t\":" + T() + ",\"count\":2,\"ptrs\":[\"" + Ptr(-2) + "\",\"" +
             Ptr(-1) + "\"]}");
        if (sale_ % 50 == 0) {
            CallReturn("PelvarReBegin", "{}", ",\"result\":1");
        }
        ++sale_;
    }

private:
    // Pads with leading zeros to width digits: Digits(79, 4) gives "0079".
    static std::string Digits(long long value, int width) {
        std::string text = std::to_string(value);
        return std::string(static_cast<std::size_t>(width) - text.size(), '0') + text;
    }

    // Advances the event clock by 137 on each call, so every event gets a later time than the one
    // before.
    std::string T() { return std::to_string(t_ += 137); }

    // The allocator hands out a few hundred addresses over and over.
    std::string Ptr(int back = 0) {
        // Only a new address advances the counter; a negative back reads earlier slots. Slots wrap
        // at 300 and lie 0x40 apart, so ptrs_ 301 gives the same text as ptrs_ 1.
        if (back == 0) {
            ++ptrs_;
        }
        char text[32];
        std::snprintf(text, sizeof text, "0x%016llx",
                      0x34c000ull +
                          0x40ull * static_cast<unsigned long long>((ptrs_ + back) % 300));
        return text;
    }

    // Writes a call and its return under one new sequence number. extra is appended raw after the
    // duration, so it must be empty or start with a comma. The duration cycles from 20 to 109.
    void CallReturn(const std::string& fn, const std::string& args, const std::string& extra) {
        ++seq_;
        Line("{\"ev\":\"call\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() +
             ",\"tid\":276,\"fn\":\"" + fn + "\",\"args\":" + args + ",\"apartment\":\"sta\"}");
        Line("{\"ev\":\"return\",\"seq\":" + std::to_string(seq_) + ",\"t\":" + T() +
             ",\"tid\":276,\"fn\":\"" + fn + "\",\"us\":" + std::to_string(20 + seq_ % 90) + extra +
             "}");
    }

    // Opens a part with the format line and its number. Part 1 then gets the header, load, vendor
    // and watch events; later parts get a continued event naming the part before.
    void StartPart() {
        const std::size_t part = parts_.size() + 1;
        text_ =
            "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":" + std::to_string(part) + "}\r\n";
        if (part == 1) {
            text_ += "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\","
                     "\"pid\":4711,\"start\":\"2026-12-17T09:00:00Z\",\"bits\":64,"
                     "\"system\":\"10.0.19045\",\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n"
                     "{\"ev\":\"load\",\"t\":0}\r\n"
                     "{\"ev\":\"vendor\",\"t\":10,\"path\":\"C:\\\\Kassa\\\\MurroTolvane.vendor."
                     "dll\",\"size\":1,\"sha256\":\"00\",\"fileVersion\":null,"
                     "\"productVersion\":null,\"bits\":64,\"loadMs\":1}\r\n"
                     "{\"ev\":\"watch\",\"releases\":true}\r\n";
        } else {
            text_ +=
                "{\"ev\":\"continued\",\"t\":" + T() + ",\"from\":\"" + Name(part - 1) + "\"}\r\n";
        }
    }

public:
    static std::string Name(std::size_t part) {
        return part == 1 ? "Pos-4711-20261217-090000.drvspy"
                         : "Pos-4711-20261217-090000.part" + std::to_string(part) + ".drvspy";
    }

private:
    void Line(const std::string& line) {
        // Keeps 200 bytes spare for the next event. part is the number of the part being closed,
        // so its next event names part + 1, which StartPart then begins.
        if (text_.size() + line.size() + 200 > kPartBytes) {
            const std::size_t part = parts_.size() + 1;
            text_ += "{\"ev\":\"next\",\"t\":" + T() + ",\"to\":\"" + Name(part + 1) + "\"}\r\n";
            parts_.push_back(std::move(text_));
            StartPart();
        }
        text_ += line;
        text_ += "\r\n";
        written_ += line.size() + 2;
    }

    std::size_t total_;
    std::size_t written_ = 0;
    std::vector<std::string> parts_;
    std::string text_;
    long long seq_ = 0, t_ = 0, sale_ = 0, ptrs_ = 0;
};

// The parts as the tool hands them over.
class Parts : public TraceSource {
public:
    explicit Parts(std::vector<std::string> parts) : parts_(std::move(parts)) {}

    // Passes the part to take in 1 MiB slices, each copied into the same piece string, as
    // successive file reads would fill one buffer. An unknown name fails with an error text, and
    // nothing is passed on.
    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        const std::size_t at = Index(name);
        if (at >= parts_.size()) {
            error = "no such part";
            return false;
        }
        // In the pieces the tool reads, each a copy as ReadFile makes it.
        const std::string& part = parts_[at];
        std::string piece;
        for (std::size_t from = 0; from < part.size(); from += 1 << 20) {
            piece.assign(part, from, 1 << 20);
            take(piece);
        }
        return true;
    }

    // substr clips a length that runs past the end; an unknown name gives an empty string.
    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        const std::size_t at = Index(name);
        return at < parts_.size() ? parts_[at].substr(offset, length) : std::string();
    }

    std::size_t Bytes() const {
        std::size_t bytes = 0;
        for (const std::string& part : parts_) {
            bytes += part.size();
        }
        return bytes;
    }
    std::size_t Count() const { return parts_.size(); }

private:
    // The empty name is part one. A name without ".part" gives SIZE_MAX, which ReadPart rejects.
    // "x.part3.drvspy" gives 2, since stoul stops at the first non-digit.
    static std::size_t Index(const std::string& name) {
        const std::size_t at = name.rfind(".part");
        return name.empty()              ? 0
               : at == std::string::npos ? SIZE_MAX
                                         : std::stoul(name.substr(at + 5)) - 1;
    }

    std::vector<std::string> parts_;
};

} // namespace

// Routes every allocation of the process, the library's included, through Allocate, so gLive
// covers them all.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
// The nothrow forms turn bad_alloc into a null return.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
// The size argument is ignored; Release subtracts the size recorded in front of the block.
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

int main(int argc, char** argv) {
    // Size in MiB, 64 by default. A 0, or text that is not a number, writes no sale, since Full is
    // already true.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    Writer writer(mib << 20);
    while (!writer.Full()) {
        writer.Sale();
    }
    // With a folder, the parts are written there as files and nothing is measured; any failure to
    // open, write or close exits with 2.
    if (argc > 2) {
        std::vector<std::string> files = writer.Finish();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string path = std::string(argv[2]) + "/" + Writer::Name(i + 1);
            std::FILE* file = std::fopen(path.c_str(), "wb");
            if (!file ||
                std::fwrite(files[i].data(), 1, files[i].size(), file) != files[i].size() ||
                std::fclose(file) != 0) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 2;
            }
        }
        std::printf("%s/%s and %zu more part(s)\n", argv[2], Writer::Name(1).c_str(),
                    files.size() - 1);
        return 0;
    }
    Parts parts(writer.Finish());
    const std::size_t bytes = parts.Bytes();

    // before includes the generated parts, which stay alive throughout, so the peaks count only
    // what reading and checking add on top of them.
    const std::size_t before = gLive;
    gPeak = gLive;
    const auto start = std::chrono::steady_clock::now();
    std::size_t events = 0;
    std::size_t readPeak = 0;
    int exitCode = -1;
    {
        Trace trace;
        // The trace lives in this block, so it is still held while the report runs and is freed
        // before the clock stops.
        const TraceReading reading = ReadTrace(parts, trace);
        if (!reading.ok) {
            std::fprintf(stderr, "not read: %s\n", reading.error.c_str());
            return 2;
        }
        events = trace.events.size();
        // gPeak only rises until it is reset, so the reading peak is never larger than the final
        // peak.
        readPeak = gPeak - before;
        exitCode = MakeSpyReport(trace, "DrvSpy", "bench.drvspy", 0).exitCode;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both ratios divide by the trace's bytes: a 64 MiB trace with a 96 MiB peak prints 1.50x.
    const double peak = static_cast<double>(gPeak - before);
    const double read = static_cast<double>(readPeak);
    std::printf("trace %.1f MiB in %zu part(s), %zu events, report exit code %d: peak %.1f MiB "
                "allocated while reading (%.2fx the trace), %.1f MiB while reading and checking "
                "(%.2fx), %.1f s\n",
                static_cast<double>(bytes) / (1 << 20), parts.Count(), events, exitCode,
                read / (1 << 20), read / static_cast<double>(bytes), peak / (1 << 20),
                peak / static_cast<double>(bytes), seconds);
    return 0;
}
