/*
 * Records driver traffic into one process-wide recorder, stamping each row from a
 * performance-counter clock and marking rows from threads other than the one that loaded the
 * driver. Deposit notices reach the console through TracedDeposit, which ForDriver gives the
 * driver in place of the console's callback.
 */
#include "driver/Trace.h"

#include <atomic>

#include "helpers/Locale.h"

namespace {

// Frequency and starting count are read once, on the first TheClock call, and every timestamp
// counts from that start.
struct Clock {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    Clock() {
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
    }
};

// Never destroyed: a driver thread may still call after the program's
// statics are gone.
const Clock& TheClock() {
    static const auto* clock = new Clock;
    return *clock;
}

std::atomic<bool> gCallbacksOn{false};
std::atomic<pelvar::DepositCallback> gConsoleCallback{nullptr};
// The thread that loads the driver is the UI thread.
std::atomic<DWORD> gUiThread{0};

// A character counts as shown only if it is one UTF-16 unit that converts exactly;
// WC_NO_BEST_FIT_CHARS stops look-alike substitutes from counting as a mapping.
bool ShownInCodePage(char32_t c) {
    if (c > 0xFFFF) {
        return false;
    }
    const wchar_t wide = static_cast<wchar_t>(c);
    char narrow[8];
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &wide, 1, narrow, sizeof narrow,
                                      nullptr, &usedDefault);
    return n > 0 && !usedDefault;
}

std::string Quoted(BSTR text) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    if (!text) {
        return "null";
    }
    // A null BSTR reads "null", which sets it apart from an empty string; an empty string goes
    // through TraceQuoted with length 0.
    return TraceQuoted({reinterpret_cast<const char16_t*>(text), SysStringLen(text)},
                       ShownInCodePage);
}

void __stdcall TracedDeposit(BSTR amount) {
    if (gCallbacksOn.load(std::memory_order_relaxed)) {
        try {
            TraceRow row;
            row.timeNs = TraceNow();
            row.thread = GetCurrentThreadId();
            row.foreignThread = row.thread != gUiThread.load(std::memory_order_relaxed);
            row.kind = TraceKind::Callback;
            row.arguments = Quoted(amount);
            DriverTrace().Record(std::move(row));
        } catch (...) {
            // Nothing may unwind into the driver; the notice still goes on.
        }
    }
    if (const pelvar::DepositCallback target = gConsoleCallback.load()) {
        target(amount);
    }
}

} // namespace

TraceRecorder& DriverTrace() {
    static auto* recorder = new TraceRecorder;
    return *recorder;
}

void SetTraceCallbacks(bool on) {
    gCallbacksOn = on;
}

std::int64_t TraceNow() {
    const Clock& clock = TheClock();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t ticks = now.QuadPart - clock.start.QuadPart;
    const std::int64_t frequency = clock.frequency.QuadPart;
    // Dividing before multiplying keeps ticks * 1e9 from overflowing 64 bits on long runs. With
    // frequency 10,000,000 and ticks 25,000,000, this gives 2 * 1e9 + 5,000,000 * 1e9 / 1e7 =
    // 2,500,000,000 ns.
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

void TraceRecord(TraceKind kind, const char* exportName, std::string arguments, std::string result,
                 std::int64_t start, std::int64_t end) noexcept {
    try {
        TraceRow row;
        row.timeNs = start;
        // A negative duration marks a row with no end; TraceDiscarded passes -1 as end for this.
        row.durationNs = end < start ? -1 : end - start;
        row.thread = GetCurrentThreadId();
        // A load row makes its thread the UI thread. Before any load, ui is 0 and no row is marked
        // foreign.
        if (kind == TraceKind::Load) {
            gUiThread = row.thread;
        }
        const DWORD ui = gUiThread.load();
        row.foreignThread = ui != 0 && row.thread != ui;
        row.kind = kind;
        row.exportName = exportName ? exportName : "";
        row.arguments = std::move(arguments);
        row.result = std::move(result);
        DriverTrace().Record(std::move(row));
    } catch (...) {
        // Out of memory: the trace loses a row, the console goes on.
    }
}

void TraceDiscarded(const std::exception& error) noexcept {
    const std::int64_t now = TraceNow();
    TraceRecord(TraceKind::Discarded, nullptr, {}, error.what(), now, -1);
}

std::string TraceArgument(BSTR text) {
    return Quoted(text);
}

std::string TraceArgument(std::int64_t amount) {
    return TraceAmount(amount, ReadDecimalSeparator());
}

std::string TraceResult(BSTR* out) {
    return out ? Quoted(*out) : std::string();
}

pelvar::DepositCallback ForDriver(pelvar::DepositCallback target) {
    gConsoleCallback = target;
    // The console's callback is stored for TracedDeposit to forward. A null target clears it, and
    // the driver is given null.
    return target ? &TracedDeposit : nullptr;
}

std::string TraceWideUtf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}
