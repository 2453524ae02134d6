/*
 * Runs the checks in a child process started with the arguments ChildArguments builds. RunChild
 * parses them, opens the pipe, installs the exception handlers, runs each named check in turn
 * through one Session, and then ends the process without unloading anything. The Session loads the
 * driver lazily, runs the console's command sequence once and calls PelvarFree once, so the checks
 * that need those calls share the same records. Every export call goes through Call, which
 * announces it, guards it against faults and reads the floating-point control state around it.
 * Callbacks from any thread land in the process-wide CallbackLog, which the callbacks and flood
 * checks read.
 */
#include "checker/Child.h"

#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>

#include "checker/Analysis.h"
#include "checker/Attribution.h"
#include "checker/Channel.h"
#include "contract/DriverText.h"
#include "checker/Probe.h"
#include "checker/Protocol.h"
#include "contract/Report.h"
#include "checker/System.h"
#include "helpers/SystemMessage.h"
#include "driver/Exports.h"
#include "driver/Guard.h"
#include "driver/WideString.h"
#include "helpers/Ansi.h"
#include "helpers/ComApartment.h"
#include "helpers/Error.h"
#include "helpers/Locale.h"
#include "helpers/LoginSettings.h"
#include "helpers/OwnedHandle.h"

#if !defined(_WIN64)
// Calls a stdcall export with words of arguments pushed as a stdcall caller
// pushes them, and says how many bytes the callee left on the stack: a
// callee built with the C convention leaves them all, which a console built
// for stdcall does not survive. The frame is put right again here.
extern "C" std::uint64_t CheckerCallMeasured(const void* fn, const std::uint32_t* words,
                                             std::uint32_t count, std::uint32_t* bytesLeft);
// Pushes count words from the last to the first, so words[0] sits lowest as the first argument.
// edi keeps where esp must be once a stdcall callee has popped them. After the call, ecx = edi -
// esp: with 3 words a stdcall callee gives 0 and a callee that leaves them gives 12. esp is then
// restored from ebp, so both cases return cleanly, and edx:eax pass through untouched as the
// 64-bit result.
asm(R"(
    .text
    .globl _CheckerCallMeasured
_CheckerCallMeasured:
    push %ebp
    mov %esp, %ebp
    push %esi
    push %edi
    push %ebx
    mov 12(%ebp), %esi
    mov 16(%ebp), %ecx
1:
    test %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    dec %ecx
    jmp 1b
2:
    mov 16(%ebp), %ecx
    lea (%esp,%ecx,4), %edi
    call *8(%ebp)
    mov %edi, %ecx
    sub %esp, %ecx
    mov 20(%ebp), %ebx
    mov %ecx, (%ebx)
    lea -12(%ebp), %esp
    pop %ebx
    pop %edi
    pop %esi
    pop %ebp
    ret
)");

// Splits a value into 32-bit words in memory order, rounding its size up: a pointer gives one
// word, and a std::int64_t gives two, low half first on x86.
template <class T> void AppendWords(std::vector<std::uint32_t>& words, T value) {
    std::uint32_t parts[(sizeof(T) + 3) / 4] = {};
    std::memcpy(parts, &value, sizeof(T));
    words.insert(words.end(), std::begin(parts), std::end(parts));
}
#endif

namespace {

// A load or call slower than this makes a check warn that the console's window would freeze for
// that long.
constexpr double kSlowCallMs = 2000;
// EnsureSequence waits up to this long after PelvarReBegin for a first deposit callback. Once one
// has come it waits only kAfterFirstCallbackMs more, so a driver that calls back at once does not
// cost the full second.
constexpr DWORD kFirstCallbackWaitMs = 1000;
constexpr DWORD kAfterFirstCallbackMs = 20;
// Long enough for a timer of a second, the longest a driver commonly sets.
constexpr DWORD kAfterFreeWatchMs = 1100;
// How long CheckRelease keeps pumping messages for the driver's threads to end before it judges
// them still alive.
constexpr DWORD kThreadEndGraceMs = 1000;
constexpr DWORD kAfterUnloadWatchMs = 1100;
// The private message that a callback on another thread posts to the checker's window.
constexpr UINT kDepositNotice = WM_APP + 1;
// Only this many callbacks have their argument inspected; later ones are read without inspection.
constexpr int kInspectedCallbacks = 16;
// How long CheckFlood lets callbacks run while the pinger measures the window's answers.
constexpr DWORD kFloodWindowMs = 1500;
constexpr DWORD kPingEveryMs = 10;
// A slowest ping answer above this makes the flood check a warning.
constexpr double kSlowAnswerMs = 250;
// Default number of UTF-16 units shown of a driver string.
constexpr std::size_t kShownTextUnits = 300;

// ---------------------------------------------------------------------------
// Clock

std::string Ms(double ms) {
    // Rounds to whole milliseconds (half up for the non-negative values passed here) and groups
    // the digits.
    return GroupedNumber(static_cast<long long>(ms + 0.5)) + " ms";
}

// One decimal, a full stop whatever the locale; a sign when asked for.
std::string Tenths(double value, bool sign) {
    // Rounds to tenths once, then splits off the sign, the whole part and the tenth. 2.345 gives
    // 23 tenths, shown as "2.3", or "+2.3" with sign. -0.04 rounds to 0 tenths and so shows no
    // minus sign.
    const long long tenths = std::llround(value * 10);
    const long long whole = (tenths < 0 ? -tenths : tenths) / 10;
    const std::string head = tenths < 0 ? "-" : sign ? "+" : "";
    return head + std::to_string(whole) + "." +
           std::to_string((tenths < 0 ? -tenths : tenths) % 10);
}

std::string Utf8(std::u16string_view text, std::size_t units = kShownTextUnits) {
    return PrintableDriverText(text, units);
}

std::string AnsiToUtf8(std::string_view text) {
    return WideToUtf8(AnsiToWide(text));
}

// ---------------------------------------------------------------------------
// Callbacks: from any thread, at any rate; counted without waiting.

struct CallbackLog {
    // Set by RunChild before any check, so that callbacks and exception handlers can tell the
    // checker's thread from other threads.
    DWORD checkerThread = 0;
    // True only while Call is inside a driver export; it splits the checker thread's callbacks
    // into insideExport and outsideExport.
    std::atomic<bool> insideCall{false};
    // Set by Session::Free; every callback after that also counts in afterFree.
    std::atomic<bool> freed{false};
    std::atomic<long long> total{0};
    std::atomic<long long> afterFree{0};
    std::atomic<long long> insideExport{0};  // the checker's thread, inside a driver call
    std::atomic<long long> outsideExport{0}; // the checker's thread, from a message it pumped
    std::atomic<long long> ownThreads{0};    // threads of the driver's
    // NowMs times of the first and the latest callback.
    std::atomic<double> first{0};
    std::atomic<double> last{0};
    // The flood's counts per 10 ms, from floodStart on.
    std::atomic<double> floodStart{0};
    // 400 slots of 10 ms cover 4 seconds after floodStart; callbacks later than that are not
    // counted in slots.
    static constexpr int kSlots = 400;
    std::atomic<int> slots[kSlots] = {};

    SRWLOCK lock = SRWLOCK_INIT; // the thread list, the latest text, the notice
    // Distinct ids of the non-checker threads that called back, at most 32. Further threads still
    // count in ownThreads but are not listed.
    DWORD threads[32] = {};
    int threadCount = 0;
    // The latest callback's text, capped at 4096 UTF-16 units.
    std::u16string latest;
    // As the console's mailbox: the window to notify, and whether a notice
    // is on its way (one at a time, however fast the driver calls).
    HWND window = nullptr;
    bool posted = false;
    // Counts notices handled: directly for a callback on the checker's thread, otherwise when the
    // window procedure gets one.
    std::atomic<long long> notices{0};
    // The first callbacks' arguments are checked to be automation strings.
    std::atomic<int> inspected{0};
    std::string badArgument; // under lock
};

CallbackLog& Log() {
    // Created on first use and never destroyed, so a late callback never finds it gone.
    static auto* log = new CallbackLog; // callbacks may come until the process ends
    return *log;
}

// Runs on whatever thread the driver calls from, so it only updates atomics and takes the short
// lock. It posts at most one notice at a time and never waits for the window. A callback whose
// argument fails inspection is counted, but its text is neither read nor stored.
void __stdcall CheckerCallback(BSTR amount) {
    CallbackLog& log = Log();
    const double now = NowMs();
    const bool onChecker = GetCurrentThreadId() == log.checkerThread;
    if (log.freed.load()) {
        ++log.afterFree;
    }
    // total++ yields the old count, so only the very first callback sets first.
    if (log.total++ == 0) {
        log.first = now;
    }
    log.last = now;
    // A callback counts as outside when it comes from another thread, or from the checker's thread
    // while it pumps messages rather than sits in an export. Only outside callbacks count towards
    // the flood.
    const bool outside = !onChecker || !log.insideCall.load();
    if (onChecker) {
        ++(log.insideCall.load() ? log.insideExport : log.outsideExport);
    } else {
        ++log.ownThreads;
    }
    if (outside) {
        const double start = log.floodStart.load();
        if (start > 0) {
            // The slot is the number of 10 ms steps since floodStart: a callback 1234.5 ms after
            // it goes into slot 123.
            const int slot = static_cast<int>((now - start) / 10);
            if (slot >= 0 && slot < CallbackLog::kSlots) {
                ++log.slots[slot];
            }
        }
    }
    if (log.inspected++ < kInspectedCallbacks) {
        const StringInspection inspection = InspectString(amount);
        if (!inspection.proper) {
            AcquireSRWLockExclusive(&log.lock);
            if (log.badArgument.empty()) {
                log.badArgument = inspection.problem;
            }
            ReleaseSRWLockExclusive(&log.lock);
            return; // reading it is the harm
        }
    }
    // What the console's callback does: copy the text at once, and post one
    // notice to the window, which takes the latest text when it gets there.
    HWND post = nullptr;
    AcquireSRWLockExclusive(&log.lock);
    // The checker's own thread is not listed; only the driver's threads are.
    if (!onChecker) {
        const DWORD self = GetCurrentThreadId();
        bool known = false;
        for (int i = 0; i < log.threadCount; ++i) {
            known = known || log.threads[i] == self;
        }
        if (!known && log.threadCount < 32) {
            log.threads[log.threadCount++] = self;
        }
    }
    const std::wstring_view text = BstrView(amount);
    log.latest.assign(reinterpret_cast<const char16_t*>(text.data()),
                      std::min<std::size_t>(text.size(), 4096));
    // Only other threads post, because on the checker's thread the notice is counted at once
    // below. posted stays true until the window procedure takes the text, so a burst of callbacks
    // leaves just one message pending.
    if (!onChecker && log.window && !log.posted) {
        log.posted = true;
        post = log.window;
    }
    ReleaseSRWLockExclusive(&log.lock);
    if (onChecker) {
        ++log.notices;
    } else if (post && !PostMessageW(post, kDepositNotice, 0, 0)) {
        AcquireSRWLockExclusive(&log.lock);
        log.posted = false;
        ReleaseSRWLockExclusive(&log.lock);
    }
}

// Handles the notice by taking the latest text under the lock and clearing posted, which lets the
// next callback post again.
LRESULT CALLBACK CheckerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kDepositNotice) {
        CallbackLog& log = Log();
        std::u16string shown;
        AcquireSRWLockExclusive(&log.lock);
        shown = log.latest;
        log.posted = false;
        ReleaseSRWLockExclusive(&log.lock);
        ++log.notices;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Crash reporting: the parent learns of every exception first-chance, since
// a dying child may not get another word out (and under Wine a stack
// overflow ends it with exit code 0).

std::atomic<int> gExceptionLines{0};

// Sees every exception before any frame-based handler does and reports it without changing its
// course.
LONG CALLBACK Vectored(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    // Debugger notifications and the C++ runtimes' own exceptions are
    // everyday traffic; a driver that raises a lot must not flood the line.
    const bool error = (code & 0xC0000000u) == 0xC0000000u && !IsLanguageException(code);
    // A stack overflow is always reported and never counted against the limit. Other errors stop
    // being reported after 50 lines.
    if (error && (code == EXCEPTION_STACK_OVERFLOW || gExceptionLines++ < 50)) {
        channel::SendException(code, info->ExceptionRecord->ExceptionAddress,
                               GetCurrentThreadId() == Log().checkerThread);
    }
    // Continuing the search leaves the exception to the guard around the driver call, or else to
    // Unhandled.
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI Unhandled(EXCEPTION_POINTERS* info) {
    // No dialog, no debugger: the parent reports it.
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// ---------------------------------------------------------------------------
// Hosting

// A hidden window of the checker's thread: what the flood pings.
class MessageWindow {
public:
    // Creates a message-only window (HWND_MESSAGE) on the checker's thread: it gets the posted
    // notices and the pinger's messages, but is never shown. Its handle is published to Log()
    // under the lock, because callbacks on other threads read it from there.
    MessageWindow() {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = CheckerWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"DrvCheckChild";
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(0, L"DrvCheckChild", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
        AcquireSRWLockExclusive(&Log().lock);
        Log().window = window_;
        ReleaseSRWLockExclusive(&Log().lock);
    }
    // The handle is withdrawn from the log before the window is destroyed, so no later callback
    // posts to a destroyed window.
    ~MessageWindow() {
        AcquireSRWLockExclusive(&Log().lock);
        Log().window = nullptr;
        ReleaseSRWLockExclusive(&Log().lock);
        if (window_) {
            DestroyWindow(window_);
        }
    }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;
    HWND Get() const { return window_; }

private:
    HWND window_ = nullptr;
};

// While set, the pump notes a message it hands to the driver's code: a
// timer procedure or a window procedure of its image.
struct LateMessages {
    // Points at the driver's code ranges while the watch after PelvarFree runs; null turns
    // NoteLateMessage off.
    const CodeRanges* code = nullptr;
    double since = 0;
    // Holds the first late message found; later ones are not recorded.
    std::string first;
};
LateMessages gLate;

// Called for each message the pump takes, before it is dispatched. A WM_TIMER whose lParam holds a
// procedure is judged by that address; other messages are judged by their window's procedure. A
// target inside the driver's image is recorded, and so is a thread timer whose procedure lies in
// no module.
void NoteLateMessage(const MSG& msg) {
    if (!gLate.code || !gLate.first.empty()) {
        return;
    }
    const void* target = nullptr;
    std::string what;
    if (msg.message == WM_TIMER && msg.lParam) {
        target = reinterpret_cast<const void*>(msg.lParam);
        what = "a timer of the driver's on the calling thread";
    } else if (msg.hwnd) {
        target = reinterpret_cast<const void*>(GetWindowLongPtrW(msg.hwnd, GWLP_WNDPROC));
        what = "a window of the driver's";
    }
    if (!target) {
        return;
    }
    const std::string module = ModuleNameAt(target);
    if (gLate.code->Holds(target)) {
        gLate.first = what + " (its procedure at " + HexAddress(target) +
                      (module.empty() ? "" : " in " + module) + ") got a message " +
                      Ms(NowMs() - gLate.since) + " after PelvarFree returned";
    } else if (msg.message == WM_TIMER && !msg.hwnd && module.empty()) {
        // The checker sets no timer on this thread. Under Wine the message
        // carries a handle of the system's in place of the procedure.
        gLate.first = "a timer on the calling thread (its procedure " + HexAddress(target) +
                      ", in no module) fired " + Ms(NowMs() - gLate.since) +
                      " after PelvarFree returned";
    }
}

// Handles messages for up to ms, or until done() says so; a driver that
// needs a message pump gets one.
template <class Done> void Pump(DWORD ms, Done done) {
    // Tells the parent that a wait of ms follows.
    channel::Send({std::string(kMsgWait), std::to_string(ms)});
    const double end = NowMs() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                continue; // the child has no main loop to end
            }
            NoteLateMessage(msg);
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const double now = NowMs();
        // done() is checked only after the queue is drained, so messages already waiting are
        // handled even when done is true from the start.
        if (now >= end || done()) {
            return;
        }
        // Waits at most about 11 ms so that done() is polled often. The +1 keeps a remainder below
        // 1 ms, such as 0.4 ms, from truncating to 0 and spinning.
        const DWORD left = static_cast<DWORD>(std::min(end - now, 10.0)) + 1;
        // MWMO_INPUTAVAILABLE also wakes for input that is already queued but was seen by an
        // earlier peek.
        MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

void Pump(DWORD ms) {
    Pump(ms, [] { return false; });
}

// ---------------------------------------------------------------------------
// Calls

struct CallOutcome {
    // Missing is the default, so an outcome that was never filled in reads as not called.
    enum Kind { Returned, Faulted, Missing, Avoided } kind = Missing;
    std::string fault;
    double ms = 0;
    // Empty for exports that return nothing and for calls that did not return.
    std::optional<long long> result;
    FloatingPointControl before;
    FloatingPointControl after;
    // True only when the call returned normally with its stack intact, so before and after can be
    // compared.
    bool fpObserved = false;
};

// One call of the command sequence and what came of it.
struct CallRecord {
    std::string name;
    std::string args;
    std::string label; // for strings: where the text came from
    CallOutcome outcome;
    BSTR string = nullptr; // the returned string, kept until the strings check
    std::optional<StringInspection> inspection;
};

// The system's free of an automation string frees the block at the text
// minus the prefix (8 bytes on 64-bit, 4 on 32-bit) through the task
// allocator: accept only a live block of that allocator there, big enough
// for the prefix, the text and its zero. Empty when it is one.
std::string CheckTaskAllocation(BSTR text, std::size_t units) {
    IMalloc* malloc = nullptr;
    if (FAILED(CoGetMalloc(1, &malloc)) || !malloc) {
        // Without the task allocator the string is accepted.
        return {};
    }
    struct Releaser {
        IMalloc* p;
        ~Releaser() { p->Release(); }
    } releaser{malloc};
    void* block = reinterpret_cast<unsigned char*>(text) - sizeof(void*);
    // DidAlloc answers 1 for a block of this allocator, 0 for one that is not, and -1 when it
    // cannot tell.
    const int owned = malloc->DidAlloc(block);
    if (owned == 0) {
        return "at " + HexAddress(text) + " has no block of the automation allocator " +
               std::to_string(sizeof(void*)) +
               " bytes before it (not made by SysAllocString): the console's free corrupts the "
               "heap";
    }
    if (owned < 0) {
        return {}; // the allocator cannot tell; the heap's own answer stands
    }
    const SIZE_T size = malloc->GetSize(block);
    // The prefix, two bytes per unit and the closing zero: 10 units on 64-bit need 8 + 20 + 2 = 30
    // bytes.
    const std::size_t needed = sizeof(void*) + units * 2 + 2;
    // A reported size of (SIZE_T)-1 is not judged.
    if (size != static_cast<SIZE_T>(-1) && size < needed) {
        return "claims " + std::to_string(units) + " characters, but its block of " +
               std::to_string(size) + " bytes holds fewer";
    }
    return {};
}

// Builds one observed line: the call with its arguments, then what came of it, with the time and
// the string's length when there is one.
std::string Describe(const CallRecord& call) {
    const std::string head = call.name + "(" + call.args + ")";
    switch (call.outcome.kind) {
    case CallOutcome::Missing:
        return head + ": not exported, not called";
    case CallOutcome::Avoided:
        return head + ": not called, it ended the checker's process in an earlier run";
    case CallOutcome::Faulted:
        return head + ": " + call.outcome.fault + " (after " + Ms(call.outcome.ms) + ")";
    case CallOutcome::Returned:
        break;
    }
    std::string text = head + ": returned";
    if (call.outcome.result) {
        text += " " + std::to_string(*call.outcome.result);
    }
    text += " after " + Ms(call.outcome.ms);
    if (call.inspection) {
        if (call.inspection->null) {
            text += ", a null string";
        } else if (call.inspection->proper) {
            text += ", " + GroupedNumber(static_cast<long long>(call.inspection->text.size())) +
                    " characters";
        }
    }
    return text;
}

struct CheckOutcome {
    Verdict verdict = Verdict::Pass;
    std::string reason;
    std::vector<std::string> observed;
};

// At most bytes of text, cut at a character boundary.
std::string Cut(const std::string& text, std::size_t bytes) {
    // When the byte at the cut is a UTF-8 continuation byte (10xxxxxx), the cut moves back to the
    // start of that character, so a two-byte character straddling the limit is dropped whole.
    // "..." is added after a cut.
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

constexpr std::size_t kMaxReasonBytes = 400;
constexpr std::size_t kMaxObservedBytes = 1000;
constexpr std::size_t kMaxObservedLines = 60;

// Sends at most 60 observed lines of up to 1000 bytes each, then one line counting the rest, and
// last the result line with its reason cut to 400 bytes.
void Report(const std::string& check, const CheckOutcome& outcome) {
    const std::size_t lines = std::min(outcome.observed.size(), kMaxObservedLines);
    for (std::size_t i = 0; i < lines; ++i) {
        channel::Send(
            {std::string(kMsgObserved), check, Cut(outcome.observed[i], kMaxObservedBytes)});
    }
    if (outcome.observed.size() > lines) {
        channel::Send({std::string(kMsgObserved), check,
                       "... and " +
                           GroupedNumber(static_cast<long long>(outcome.observed.size() - lines)) +
                           " more lines"});
    }
    channel::Send({std::string(kMsgResult), check, VerdictWord(outcome.verdict),
                   Cut(outcome.reason, kMaxReasonBytes)});
}

std::string Plural(long long n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}

// Another thread that keeps asking the checker's window to answer while
// the driver calls back; the worst wait is what a technician would feel.
struct Pinger {
    // The thread starts at once with this pointer, so the Pinger must stay in place until its
    // thread ends; CheckFlood waits for that before letting it go.
    Pinger(HWND window, unsigned timeout) : target(window), timeoutMs(timeout) {
        thread = OwnedHandle(CreateThread(nullptr, 0, &Pinger::Main, this, 0, nullptr));
    }
    static DWORD WINAPI Main(void* p) {
        auto& self = *static_cast<Pinger*>(p);
        while (!self.stop.load()) {
            const double start = NowMs();
            DWORD_PTR result = 0;
            // A timed-out or failed send counts as unanswered; its time counts towards worst
            // either way.
            if (!SendMessageTimeoutW(self.target, WM_NULL, 0, 0, SMTO_NORMAL, self.timeoutMs,
                                     &result)) {
                ++self.unanswered;
            }
            const double took = NowMs() - start;
            ++self.pings;
            double seen = self.worst.load();
            // Raises worst to took unless a higher value is already stored; compare_exchange_weak
            // reloads seen when it fails.
            while (took > seen && !self.worst.compare_exchange_weak(seen, took)) {
            }
            Sleep(kPingEveryMs);
        }
        return 0;
    }

    HWND target;
    unsigned timeoutMs;
    std::atomic<bool> stop{false};
    std::atomic<double> worst{0};
    std::atomic<int> unanswered{0};
    std::atomic<long long> pings{0};
    OwnedHandle thread;
};

// One session per child. It keeps the records of the load, the sequence and PelvarFree, so later
// checks read the same calls. Only the release and cycles checks call Unload.
class Session {
public:
    Session(const ChildPlan& plan, HWND window) : plan_(plan), window_(window) {}

    void Run(const std::string& check);

private:
    template <class Fn, class... Args>
    CallOutcome Call(pelvar::Export<Fn> exp, const std::string& args, Args... values);
    bool Avoided(const char* name) const {
        return std::find(plan_.avoid.begin(), plan_.avoid.end(), name) != plan_.avoid.end();
    }
    HMODULE Load(const std::string& what, FloatingPointControl* after, double* ms);
    bool Unload(const std::string& what);
    bool EnsureLoaded();
    void EnsureSequence();
    void Free();
    CallRecord& Record(const char* name, std::string args, std::string label = {});

    CheckOutcome CheckLoad();
    CheckOutcome CheckExports();
    CheckOutcome CheckCallbackRegistration();
    CheckOutcome CheckCommands();
    CheckOutcome CheckStrings();
    CheckOutcome CheckMoneyReport();
    CheckOutcome CheckCallbacks();
    CheckOutcome CheckRelease();
    CheckOutcome CheckFloatingPoint();
    CheckOutcome CheckCycles();
    CheckOutcome CheckFlood();

    void WatchAfterFree();

    // A reference, so the plan must outlive the session, as it does in RunChild.
    const ChildPlan& plan_;
    HWND window_;              // the checker's window, which callbacks notify
    HMODULE module_ = nullptr; // unloaded only by the release check
    CodeRanges code_;          // of the driver's image while it is loaded
    // The watch after PelvarFree runs once, and lateMessage_ keeps its finding for the release
    // check.
    bool watchedAfterFree_ = false;
    std::string lateMessage_;
    // Threads present just before the driver was loaded; any thread not in this list came with the
    // driver or after it.
    std::vector<ThreadIdentity> threadsBeforeLoad_;
    // Remembers a failed load, so later checks skip instead of retrying.
    bool loadFailed_ = false;
    bool registered_ = false;
    bool freeCalled_ = false;
    std::optional<CallOutcome> freeOutcome_;
    bool sequenceRun_ = false;
    std::vector<CallRecord> sequence_;
    std::optional<CallOutcome> registration_;
    FloatingPointControl loadBefore_;
    FloatingPointControl loadAfter_;
    bool loadObserved_ = false;
    // NowMs when PelvarReBegin came back, and 0 before that; the callbacks check times the first
    // callback from it.
    double reBeginAt_ = 0;
};

// Returns Avoided for an export the plan lists and Missing for one the library lacks. Otherwise it
// calls the export under a guard that turns a fault into Faulted with its description. The parent
// hears of the call before it and of its duration in microseconds after it, so a call that kills
// the child is still known.
template <class Fn, class... Args>
CallOutcome Session::Call(pelvar::Export<Fn> exp, const std::string& args, Args... values) {
    CallOutcome outcome;
    if (Avoided(exp.name)) {
        outcome.kind = CallOutcome::Avoided;
        return outcome;
    }
    Fn fn = pelvar::LookUp(module_, exp);
    if (!fn) {
        outcome.kind = CallOutcome::Missing;
        return outcome;
    }
    using Result = decltype(guard_detail::Invoke(fn, values...));
    struct Context {
        Fn fn;
        std::tuple<Args...> args;
        // A void result gets an int placeholder, so the struct stays well-formed.
        std::conditional_t<std::is_void_v<Result>, int, Result> result{};
        FloatingPointControl after;
        const std::uint32_t* words = nullptr;
        std::uint32_t count = 0;
        std::uint32_t bytesLeft = 0;
    } context{fn, std::tuple<Args...>(values...), {}, {}, nullptr, 0, 0};
    // Only the raw call and the reading of the control state: a fault
    // leaves this by a jump.
#if defined(_WIN64)
    auto thunk = [](void* p) {
        auto* c = static_cast<Context*>(p);
        if constexpr (std::is_void_v<Result>) {
            std::apply([c](auto... a) { guard_detail::Invoke(c->fn, a...); }, c->args);
        } else {
            c->result =
                std::apply([c](auto... a) { return guard_detail::Invoke(c->fn, a...); }, c->args);
        }
        c->after = ReadFloatingPointControl();
    };
#else
    // As a stdcall caller pushes them; PelvarFinishPayment's amount is
    // followed by its 8 zero bytes.
    std::vector<std::uint32_t> words;
    (AppendWords(words, values), ...);
    // Compile-time branch: only PelvarFinishPayment gets two more zero words after the amount's.
    if constexpr (std::is_same_v<Fn, pelvar::FinishPaymentFn>) {
        AppendWords(words, std::int64_t{0});
    }
    context.words = words.data();
    context.count = static_cast<std::uint32_t>(words.size());
    auto thunk = [](void* p) {
        auto* c = static_cast<Context*>(p);
        // The raw edx:eax value is cast to the declared result type, which keeps eax for a 32-bit
        // result.
        const std::uint64_t raw = CheckerCallMeasured(reinterpret_cast<const void*>(c->fn),
                                                      c->words, c->count, &c->bytesLeft);
        if constexpr (!std::is_void_v<Result>) {
            c->result = static_cast<Result>(raw);
        }
        c->after = ReadFloatingPointControl();
    };
#endif
    channel::Send({std::string(kMsgCall), exp.name, args});
    // Set for the call only, so a callback on this thread during it counts as inside an export.
    Log().insideCall = true;
    // The control state is read right before the call and, in the thunk, right after it, so no
    // checker code runs between the driver and either reading.
    outcome.before = ReadFloatingPointControl();
    const double start = NowMs();
    std::string fault;
    const bool returned = InvokeGuarded(thunk, &context, fault);
    outcome.ms = NowMs() - start;
    Log().insideCall = false;
    channel::Send({std::string(kMsgRet), exp.name,
                   std::to_string(static_cast<long long>(outcome.ms * 1000))});
    // Only the 32-bit path sets bytesLeft; a nonzero value turns an otherwise normal return into a
    // fault.
    if (returned && context.bytesLeft != 0) {
        // The stack moved: a call of the console's would have crashed.
        outcome.kind = CallOutcome::Faulted;
        outcome.fault = "left " + std::to_string(context.bytesLeft) +
                        " bytes of its arguments on the stack: it is not stdcall (built with the "
                        "C convention?), and a console that calls it crashes";
    } else if (returned) {
        outcome.kind = CallOutcome::Returned;
        outcome.after = context.after;
        outcome.fpObserved = true;
        if constexpr (!std::is_void_v<Result>) {
            outcome.result = static_cast<long long>(context.result);
        }
    } else {
        outcome.kind = CallOutcome::Faulted;
        outcome.fault = fault;
    }
    return outcome;
}

// Loads the driver by its full path and tells the parent before and after, with the time in
// microseconds. With after, LoadDriverLibrary is given a routine that stores the control state
// into it. ms gets the time when asked for.
HMODULE Session::Load(const std::string& what, FloatingPointControl* after, double* ms) {
    channel::Send({std::string(kMsgCall), what, WideToUtf8(plan_.dllPath)});
    const double start = NowMs();
    HMODULE module = after ? LoadDriverLibrary(
                                 plan_.dllPath,
                                 [](void* p) {
                                     *static_cast<FloatingPointControl*>(p) =
                                         ReadFloatingPointControl();
                                 },
                                 after)
                           : LoadDriverLibrary(plan_.dllPath);
    // Sending the return message may change the last error, so the load's error is saved and put
    // back for callers that read GetLastError.
    const DWORD error = GetLastError();
    if (ms) {
        *ms = NowMs() - start;
    }
    channel::Send({std::string(kMsgRet), what,
                   std::to_string(static_cast<long long>((NowMs() - start) * 1000))});
    SetLastError(error);
    return module;
}

// Frees module_ and forgets it either way. The result tells whether the path no longer names a
// loaded module, so a library that is still mapped reports false.
bool Session::Unload(const std::string& what) {
    channel::Send({std::string(kMsgCall), what, ""});
    const double start = NowMs();
    UnloadDriverLibrary(module_);
    channel::Send({std::string(kMsgRet), what,
                   std::to_string(static_cast<long long>((NowMs() - start) * 1000))});
    module_ = nullptr;
    return GetModuleHandleW(plan_.dllPath.c_str()) == nullptr;
}

// Loads on first need for checks that run without the load check. It then registers the checker's
// callback, unless the plan avoids GetCallBack. A failed load is never retried.
bool Session::EnsureLoaded() {
    if (module_) {
        return true;
    }
    if (loadFailed_) {
        return false;
    }
    threadsBeforeLoad_ = Threads();
    FloatingPointControl after;
    module_ = Load("LoadLibrary", &after, nullptr);
    if (!module_) {
        loadFailed_ = true;
        return false;
    }
    code_ = ImageCode(module_);
    if (!Avoided(pelvar::kGetCallBack.name)) {
        registration_ = Call(pelvar::kGetCallBack, "callback", &CheckerCallback);
        registered_ = registration_->kind == CallOutcome::Returned;
    }
    return true;
}

// Appends a record and returns a reference to it. A later Record may move the vector's elements,
// so each caller finishes with the reference before the next Record.
CallRecord& Session::Record(const char* name, std::string args, std::string label) {
    CallRecord& record = sequence_.emplace_back();
    record.name = name;
    record.args = std::move(args);
    record.label = std::move(label);
    return record;
}

// Runs the console's command sequence once, whichever check asks first, and keeps each call in
// sequence_. The order is log-in, ReBegin, a wait for a deposit, the payment, the money report,
// FinishChange and log-out, with a status read after most of them.
void Session::EnsureSequence() {
    if (sequenceRun_ || !EnsureLoaded()) {
        return;
    }
    sequenceRun_ = true;
    auto status = [this](const std::string& after) {
        CallRecord& call = Record(pelvar::kPelvarGetOverallStatus.name, "&status",
                                  "PelvarGetOverallStatus after " + after);
        BSTR text = nullptr;
        call.outcome = Call(pelvar::kPelvarGetOverallStatus, call.args, &text);
        if (call.outcome.kind == CallOutcome::Returned) {
            call.string = text;
            call.inspection = InspectString(text);
        }
    };
    // The order a point-of-sale program calls in; after each command the
    // status, as the console shows it.
    const std::string first = FirstLoginArgument();
    const std::string second = SecondLoginArgument();
    WideString a(AnsiToWide(first));
    WideString b(AnsiToWide(second));
    {
        // The recorded arguments are asterisks, so the log-in values reach only the call and never
        // the parent.
        CallRecord& call = Record(pelvar::kPelvarLogin.name, "\"*\", \"*\"");
        call.outcome = Call(pelvar::kPelvarLogin, call.args, a.Get(), b.Get());
    }
    status("PelvarLogin");
    {
        CallRecord& call = Record(pelvar::kPelvarReBegin.name, "");
        call.outcome = Call(pelvar::kPelvarReBegin, call.args);
        // Taken when ReBegin comes back, whatever its outcome, as the starting point for the first
        // callback's delay.
        reBeginAt_ = NowMs();
    }
    // A customer may start paying in now: give the first deposit notice a
    // moment to come, as it would while a technician watches the console.
    channel::Send({std::string(kMsgStep), "waiting for a deposit callback after PelvarReBegin"});
    const long long before = Log().total.load();
    double firstSeen = 0;
    // Returns false until total moves past before; from the first new callback on it waits 20 ms
    // more, then stops.
    Pump(kFirstCallbackWaitMs, [&] {
        if (Log().total.load() == before) {
            return false;
        }
        if (firstSeen == 0) {
            firstSeen = NowMs();
        }
        return NowMs() - firstSeen >= kAfterFirstCallbackMs;
    });
    status("PelvarReBegin");
    {
        CallRecord& call =
            Record(pelvar::kPelvarFinishPayment.name,
                   GroupedNumber(plan_.amount) + " (" + plan_.amountText + "), 8 zero bytes");
        call.outcome = Call(pelvar::kPelvarFinishPayment, call.args, plan_.amount);
    }
    status("PelvarFinishPayment");
    {
        CallRecord& call =
            Record(pelvar::kPelvarGetMoneyStatus.name, "&report", "PelvarGetMoneyStatus");
        BSTR text = nullptr;
        call.outcome = Call(pelvar::kPelvarGetMoneyStatus, call.args, &text);
        if (call.outcome.kind == CallOutcome::Returned) {
            call.string = text;
            call.inspection = InspectString(text);
        }
    }
    status("PelvarGetMoneyStatus");
    {
        CallRecord& call = Record(pelvar::kPelvarFinishChange.name, "");
        call.outcome = Call(pelvar::kPelvarFinishChange, call.args);
    }
    {
        CallRecord& call = Record(pelvar::kPelvarLogout.name, "");
        call.outcome = Call(pelvar::kPelvarLogout, call.args);
    }
    status("PelvarLogout");
    channel::Send({std::string(kMsgStep), "the command sequence is done"});
}

// Calls PelvarFree at most once, loading the library first if needed; from then on every callback
// counts as after free.
void Session::Free() {
    if (freeCalled_ || !EnsureLoaded()) {
        return;
    }
    freeCalled_ = true;
    freeOutcome_ = Call(pelvar::kPelvarFree, "");
    Log().freed = true;
}

// Runs only after a PelvarFree that returned. It pumps for kAfterFreeWatchMs with gLate pointing
// at the driver's code, so messages for the driver's timers or windows are caught, then turns the
// watch off again.
void Session::WatchAfterFree() {
    if (watchedAfterFree_ || !freeOutcome_ || freeOutcome_->kind != CallOutcome::Returned) {
        return;
    }
    watchedAfterFree_ = true;
    channel::Send({std::string(kMsgStep), "watching for callbacks and timers after PelvarFree"});
    gLate = LateMessages{&code_, NowMs(), {}};
    Pump(kAfterFreeWatchMs);
    lateMessage_ = gLate.first;
    gLate = LateMessages{};
}

// ---------------------------------------------------------------------------
// The checks

CheckOutcome Session::CheckLoad() {
    // Loads the library, noting the threads and the control state before it. A failed load is
    // marked for the later checks and sent to the parent as the load-failed fact.
    CheckOutcome outcome;
    threadsBeforeLoad_ = Threads();
    double ms = 0;
    loadBefore_ = ReadFloatingPointControl();
    module_ = Load("LoadLibrary", &loadAfter_, &ms);
    code_ = ImageCode(module_);
    if (!module_) {
        // Read first thing, before anything can overwrite it; Load put it back after its own
        // messages.
        const DWORD error = GetLastError();
        loadFailed_ = true;
        outcome.verdict = Verdict::Fail;
        outcome.reason = "the system could not load it: " + SystemMessage(error) + " (error " +
                         std::to_string(error) + ")";
        channel::Send({std::string(kMsgFact), "load-failed", "1"});
        return outcome;
    }
    loadObserved_ = true;
    outcome.reason = "loaded by its full path in " + Ms(ms) + "; its entry point returned";
    if (ms > kSlowCallMs) {
        outcome.verdict = Verdict::Warn;
        outcome.reason += ": the console's window freezes that long at start and at each restart";
    }
    return outcome;
}

CheckOutcome Session::CheckExports() {
    CheckOutcome outcome;
    struct Name {
        const char* name;
        int argumentBytes;
    };
    // The argument bytes each export would carry in a 32-bit stdcall name, as in
    // PelvarFinishPayment@16.
    static const Name kNames[] = {
        {pelvar::kGetCallBack.name, 4},
        {pelvar::kPelvarLogin.name, 8},
        {pelvar::kPelvarLogout.name, 0},
        {pelvar::kPelvarReBegin.name, 0},
        {pelvar::kPelvarFinishPayment.name, 16},
        {pelvar::kPelvarFinishChange.name, 0},
        {pelvar::kPelvarGetOverallStatus.name, 4},
        {pelvar::kPelvarGetMoneyStatus.name, 4},
        {pelvar::kPelvarFree.name, 0},
    };
    std::vector<std::string> missing;
    for (const Name& n : kNames) {
        const bool present = GetProcAddress(module_, n.name) != nullptr;
        outcome.observed.push_back(std::string(n.name) + (present ? ": present" : ": missing"));
        if (present) {
            continue;
        }
        missing.push_back(n.name);
        // A 32-bit stdcall name left decorated is found by no lookup by name.
        for (const std::string& decorated :
             {"_" + std::string(n.name) + "@" + std::to_string(n.argumentBytes),
              std::string(n.name) + "@" + std::to_string(n.argumentBytes)}) {
            if (GetProcAddress(module_, decorated.c_str())) {
                outcome.observed.back() += " (exported only as " + decorated +
                                           ", a decorated name that no lookup by name finds)";
            }
        }
    }
    if (missing.empty()) {
        outcome.reason = "all nine exports are present";
        // When nothing is missing, the per-export lines are dropped.
        outcome.observed.clear();
        return outcome;
    }
    outcome.verdict = Verdict::Fail;
    std::string names;
    for (const std::string& name : missing) {
        names += (names.empty() ? "" : ", ") + name;
    }
    outcome.reason =
        (missing.size() == 9
             ? std::string("all nine exports are missing: ")
             : GroupedNumber(static_cast<long long>(missing.size())) + " of the nine exports " +
                   (missing.size() == 1 ? "is" : "are") + " missing: ") +
        names + " (the console skips what needs them; the contract has nine)";
    return outcome;
}

// EnsureLoaded, which Run calls before this check, may already have registered the callback.
// registration_ now holds this call's outcome for the floating-point check.
CheckOutcome Session::CheckCallbackRegistration() {
    CheckOutcome outcome;
    if (!pelvar::LookUp(module_, pelvar::kGetCallBack)) {
        outcome.verdict = Verdict::Skip;
        outcome.reason =
            "GetCallBack is missing (see exports): the console gets no deposit notices";
        return outcome;
    }
    registration_ = Call(pelvar::kGetCallBack, "callback", &CheckerCallback);
    const CallOutcome& call = *registration_;
    if (call.kind == CallOutcome::Faulted) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = "GetCallBack: " + call.fault;
        return outcome;
    }
    registered_ = call.kind == CallOutcome::Returned;
    outcome.reason = "GetCallBack took the callback and returned in " + Ms(call.ms);
    if (call.ms > kSlowCallMs) {
        outcome.verdict = Verdict::Warn;
        outcome.reason += ": the console's window freezes that long";
    }
    return outcome;
}

// Counts only calls that happened, returned or faulted. Any fault fails the check and names the
// first one; otherwise any call over 2000 ms warns and names the slowest.
CheckOutcome Session::CheckCommands() {
    EnsureSequence();
    CheckOutcome outcome;
    int called = 0;
    const CallRecord* firstFault = nullptr;
    int faults = 0;
    const CallRecord* slowest = nullptr;
    int slow = 0;
    for (const CallRecord& call : sequence_) {
        outcome.observed.push_back(Describe(call));
        if (call.outcome.kind == CallOutcome::Faulted) {
            ++faults;
            firstFault = firstFault ? firstFault : &call;
        }
        if (call.outcome.kind == CallOutcome::Returned ||
            call.outcome.kind == CallOutcome::Faulted) {
            ++called;
            if (!slowest || call.outcome.ms > slowest->outcome.ms) {
                slowest = &call;
            }
            slow += call.outcome.ms > kSlowCallMs;
        }
    }
    if (called == 0) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "no command could be called (see exports)";
        return outcome;
    }
    if (firstFault) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = firstFault->name + ": " + firstFault->outcome.fault;
        if (faults > 1) {
            outcome.reason += " (and " + Plural(faults - 1, "more fault", "more faults") + ")";
        }
        return outcome;
    }
    if (slow > 0) {
        outcome.verdict = Verdict::Warn;
        outcome.reason = slowest->name + " took " + Ms(slowest->outcome.ms) + " (more than " +
                         Ms(kSlowCallMs) + "): the console's window freezes that long";
        if (slow > 1) {
            outcome.reason +=
                " (" + Plural(slow, "call", "calls") + " over " + Ms(kSlowCallMs) + ")";
        }
        return outcome;
    }
    outcome.reason = Plural(called, "call", "calls") + " returned, the slowest " + slowest->name +
                     " in " + Ms(slowest->outcome.ms);
    return outcome;
}

// Each returned string must differ from every earlier proper one and be a live task-allocator
// block big enough for its text. Proper strings are then freed as the console would free them;
// improper ones are left alone.
CheckOutcome Session::CheckStrings() {
    EnsureSequence();
    CheckOutcome outcome;
    int strings = 0;
    int nulls = 0;
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < sequence_.size(); ++i) {
        CallRecord& call = sequence_[i];
        if (!call.inspection) {
            continue;
        }
        ++strings;
        StringInspection& inspection = *call.inspection;
        nulls += inspection.null;
        // The console frees each string it gets: the same allocation twice
        // would be freed twice.
        for (std::size_t j = 0; j < i && inspection.proper && !inspection.null; ++j) {
            if (sequence_[j].string == call.string && sequence_[j].inspection &&
                sequence_[j].inspection->proper) {
                inspection.proper = false;
                inspection.problem = "is the same allocation that " + sequence_[j].label +
                                     " returned: the console would free it twice";
            }
        }
        if (inspection.proper && !inspection.null) {
            const std::string allocator = CheckTaskAllocation(call.string, inspection.text.size());
            if (!allocator.empty()) {
                inspection.proper = false;
                inspection.problem = allocator;
            }
        }
        if (!inspection.proper) {
            problems.push_back(call.label + " returned a string that " + inspection.problem);
        }
        // Text is sent when the string is proper or the inspection still got some text. The money
        // report shows 500 units instead of 300.
        if (inspection.proper || !inspection.text.empty()) {
            channel::Send({std::string(kMsgText), call.label,
                           Utf8(inspection.text,
                                call.name == "PelvarGetMoneyStatus" ? 500 : kShownTextUnits)});
        }
    }
    if (strings == 0) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "no string came back (see exports and commands)";
        return outcome;
    }
    // Strings that are proper are freed as the console frees them; the
    // others are left alone, since freeing them is the harm.
    for (CallRecord& call : sequence_) {
        if (call.inspection && call.inspection->proper && call.string) {
            BSTR text = call.string;
            std::string fault;
            // Freed under the guard, so a free that faults is reported instead of ending the
            // child.
            const bool ok =
                InvokeGuarded([](void* p) { SysFreeString(*static_cast<BSTR*>(p)); }, &text, fault);
            if (!ok) {
                problems.push_back(call.label + "'s string could not be freed: " + fault);
            }
            call.string = nullptr;
        }
    }
    outcome.observed = problems;
    if (!problems.empty()) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = problems.front();
        if (problems.size() > 1) {
            outcome.reason += " (and " +
                              Plural(static_cast<long long>(problems.size() - 1), "more", "more") +
                              ")";
        }
        return outcome;
    }
    outcome.reason = Plural(strings, "string", "strings") +
                     ", each a fresh allocation of the automation allocator, freed";
    if (nulls > 0) {
        outcome.reason += "; " + Plural(nulls, "null string", "null strings") + " read as empty";
    }
    return outcome;
}

// Uses the last GetMoneyStatus record. It skips when that call did not return or left no readable
// text. The text is converted to the system code page and read with the plan's decimal separator.
CheckOutcome Session::CheckMoneyReport() {
    EnsureSequence();
    CheckOutcome outcome;
    const CallRecord* money = nullptr;
    for (const CallRecord& call : sequence_) {
        if (call.name == pelvar::kPelvarGetMoneyStatus.name) {
            money = &call;
        }
    }
    if (!money || money->outcome.kind != CallOutcome::Returned || !money->inspection ||
        (!money->inspection->proper && money->inspection->text.empty())) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "no money report came back (see exports, commands and strings)";
        return outcome;
    }
    // Read as the console reads it: in the system's code page, by the
    // user's decimal separator.
    const std::u16string& text = money->inspection->text;
    const std::string report =
        WideToAnsi(std::wstring_view(reinterpret_cast<const wchar_t*>(text.data()), text.size()));
    // The level words are written in UTF-8 and converted to the code page so that they match the
    // converted report.
    const LevelWords words{Utf8ToAnsi("Fel"), Utf8ToAnsi("Tom"),  Utf8ToAnsi("Låg"),
                           Utf8ToAnsi("Hög"), Utf8ToAnsi("Full"), Utf8ToAnsi("OK")};
    const char separator = plan_.decimal;
    const MoneyReportFindings findings = AnalyseMoneyReport(report, separator, words);
    constexpr std::size_t kListed = 40;
    for (std::size_t i = 0; i < findings.lines.size() && i < kListed; ++i) {
        outcome.observed.push_back("the console lists: " + AnsiToUtf8(findings.lines[i]));
    }
    if (findings.lines.size() > kListed) {
        outcome.observed.push_back("... and " +
                                   Plural(static_cast<long long>(findings.lines.size() - kListed),
                                          "more line", "more lines"));
    }
    if (findings.failure) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = AnsiToUtf8(*findings.failure);
        return outcome;
    }
    for (const std::string& warning : findings.warnings) {
        outcome.observed.push_back(AnsiToUtf8(warning));
    }
    if (findings.moreWarnings > 0) {
        outcome.observed.push_back("... and " +
                                   Plural(findings.moreWarnings, "more finding", "more findings"));
    }
    if (!findings.warnings.empty()) {
        outcome.verdict = Verdict::Warn;
        outcome.reason = AnsiToUtf8(findings.warnings.front());
        // warnings holds some findings and moreWarnings counts the ones left out; both add up to
        // the "and more" count.
        const long long more =
            static_cast<long long>(findings.warnings.size() - 1) + findings.moreWarnings;
        if (more > 0) {
            outcome.reason += " (and " + Plural(more, "more finding", "more findings") + ")";
        }
        return outcome;
    }
    outcome.reason = Plural(findings.entries, "entry", "entries") +
                     " read by the console's rules (decimal separator '" +
                     std::string(1, separator) + "')";
    return outcome;
}

// Calls PelvarFree and watches after it, so from this check on the driver is freed. The verdict is
// decided in this order: a bad callback argument, a missing or failing PelvarFree, then any
// callback after it.
CheckOutcome Session::CheckCallbacks() {
    EnsureSequence();
    CheckOutcome outcome;
    CallbackLog& log = Log();
    const long long beforeFree = log.total.load();
    Free();
    WatchAfterFree();
    const long long total = log.total.load();
    const long long afterFree = log.afterFree.load();
    int threads = 0;
    {
        AcquireSRWLockExclusive(&log.lock);
        threads = log.threadCount;
        if (total > 0) {
            channel::Send({std::string(kMsgText),
                           "deposit callback, the last of " + GroupedNumber(total),
                           Utf8(log.latest)});
        }
        ReleaseSRWLockExclusive(&log.lock);
    }
    // Tells the parent how many callbacks came outside the driver's own calls.
    channel::Send({std::string(kMsgFact), "outside-callbacks",
                   std::to_string(log.ownThreads.load() + log.outsideExport.load())});
    std::vector<std::pair<long long, std::string>> kinds;
    auto add = [&kinds](long long n, std::string text) {
        if (n > 0) {
            kinds.emplace_back(n, std::move(text));
        }
    };
    add(log.insideExport.load(), "on the calling thread inside an export");
    add(log.outsideExport.load(), "on the calling thread from a window message");
    add(log.ownThreads.load(),
        "on " + Plural(threads, "thread", "threads") + " of the driver's own");
    std::string where;
    // With one kind the count is left out: 1 callback reads "on the calling thread inside an
    // export", and 5 read "all on ...". With several kinds, each is prefixed by its count and they
    // are joined by commas.
    for (const auto& [n, text] : kinds) {
        where += (where.empty() ? "" : ", ") + (kinds.size() == 1 ? (n == 1 ? "" : "all ") + text
                                                                  : GroupedNumber(n) + " " + text);
    }
    if (total == 0) {
        outcome.reason = "no callback during the checks (a unit without a customer may send none)";
    } else {
        outcome.reason = Plural(total, "callback", "callbacks") + ": " + where;
        // A first callback that came before ReBegin, or a run where ReBegin was never reached,
        // gets no delay.
        if (reBeginAt_ > 0 && log.first.load() >= reBeginAt_) {
            outcome.reason +=
                "; the first " + Ms(log.first.load() - reBeginAt_) + " after PelvarReBegin";
        }
    }
    outcome.observed.push_back(Plural(beforeFree, "callback", "callbacks") + " before PelvarFree");
    {
        AcquireSRWLockExclusive(&log.lock);
        const std::string bad = log.badArgument;
        ReleaseSRWLockExclusive(&log.lock);
        if (!bad.empty()) {
            outcome.verdict = Verdict::Fail;
            outcome.reason = "the callback got an argument that " + bad +
                             " (the console reads it as an automation string)";
            return outcome;
        }
    }
    if (!freeOutcome_ || freeOutcome_->kind == CallOutcome::Missing) {
        outcome.reason += "; PelvarFree is missing, so nothing after it was checked";
        return outcome;
    }
    if (freeOutcome_->kind != CallOutcome::Returned) {
        outcome.reason += "; PelvarFree did not return normally (see release)";
        return outcome;
    }
    if (afterFree > 0) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = "called back " + Plural(afterFree, "time", "times") +
                         " after PelvarFree had returned: the console may already have unloaded "
                         "the library and gone";
        outcome.observed.push_back(Plural(afterFree, "callback", "callbacks") + " within " +
                                   Ms(kAfterFreeWatchMs) + " after PelvarFree returned");
        return outcome;
    }
    outcome.reason += "; none after PelvarFree";
    return outcome;
}

// Frees and watches if that was not done yet, then sorts the threads that appeared since loading
// into the driver's, the system's and foreign ones, and asks JudgeRelease. Only when that does not
// fail is the library unloaded, the process watched, and the judgement made again.
CheckOutcome Session::CheckRelease() {
    CheckOutcome outcome;
    if (!EnsureLoaded()) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "the library did not load";
        return outcome;
    }
    Free();
    WatchAfterFree();
    ReleaseObservation seen;
    seen.graceMs = kThreadEndGraceMs;
    seen.watchMs = kAfterUnloadWatchMs;
    // freeOutcome_ is set here: EnsureLoaded succeeded, so Free has called PelvarFree through
    // Call.
    seen.freeMs = freeOutcome_->ms;
    switch (freeOutcome_->kind) {
    case CallOutcome::Faulted:
        seen.free = ReleaseObservation::Free::Faulted;
        seen.freeText = freeOutcome_->fault;
        break;
    case CallOutcome::Avoided:
        seen.free = ReleaseObservation::Free::NotCalled;
        seen.freeText = "was not called: it ended or hung the checker's process in an earlier run";
        break;
    case CallOutcome::Missing:
        seen.free = ReleaseObservation::Free::Missing;
        break;
    case CallOutcome::Returned:
        break;
    }
    seen.lateTimer = lateMessage_;
    // Threads that came while the driver was loaded and run its code must
    // be gone once PelvarFree has returned: the console unloads the library
    // next. Threads the system started on its behalf outlive it harmlessly.
    auto look = [&] {
        seen.driverThreads.clear();
        seen.systemThreads.clear();
        seen.foreignThreads.clear();
        for (const ThreadIdentity& thread : Threads()) {
            if (std::find(threadsBeforeLoad_.begin(), threadsBeforeLoad_.end(), thread) !=
                threadsBeforeLoad_.end()) {
                continue;
            }
            // A thread that has ended meanwhile is not alive and is not counted.
            const ThreadCode found = InspectThread(thread, code_);
            if (!found.alive) {
                continue;
            }
            const std::string name = "thread " + std::to_string(thread.id) +
                                     (found.start.empty() ? "" : ", started at " + found.start);
            if (found.inImage) {
                seen.driverThreads.push_back(name + ": " + found.where);
            } else if (IsSystemModule(found.startModulePath)) {
                seen.systemThreads.push_back(name + ", runs none of the driver's code");
            } else {
                seen.foreignThreads.push_back(name + ", runs none of the driver's code");
            }
        }
        // True when no thread runs the driver's code, which also ends the grace pump early.
        return seen.driverThreads.empty();
    };
    // After a fault or a skipped PelvarFree no grace is given, since JudgeRelease fails those
    // anyway.
    if (seen.free != ReleaseObservation::Free::Faulted &&
        seen.free != ReleaseObservation::Free::NotCalled && !look()) {
        channel::Send({std::string(kMsgStep), "waiting for the driver's threads to end"});
        Pump(kThreadEndGraceMs, look);
    }
    // A FAIL means unloading would run freed code, so the library stays loaded and the check ends
    // here.
    const Judgement before = JudgeRelease(seen);
    if (before.verdict == Verdict::Fail) {
        outcome.verdict = before.verdict;
        outcome.reason = before.reason;
        outcome.observed = before.observed;
        return outcome;
    }
    const double start = NowMs();
    seen.unloadTried = true;
    // The thread lists stay as seen before the unload; the second judgement adds only the unload's
    // result and times.
    seen.unloaded = Unload("FreeLibrary");
    seen.unloadMs = NowMs() - start;
    // A timer or thread left behind fires into the unloaded image now and
    // ends the process: the parent reports it against this check.
    channel::Send({std::string(kMsgStep),
                   "watching the process after the unload (a timer or thread left behind would "
                   "run freed code)"});
    Pump(kAfterUnloadWatchMs);
    const Judgement after = JudgeRelease(seen);
    outcome.verdict = after.verdict;
    outcome.reason = after.reason;
    outcome.observed = after.observed;
    return outcome;
}

// Compares the control state before and after each observed call: the load, the registration, each
// sequence call and PelvarFree. Identical descriptions are merged, and any change makes the check
// warn.
CheckOutcome Session::CheckFloatingPoint() {
    EnsureSequence();
    CheckOutcome outcome;
    int observed = 0;
    std::vector<std::string> changes;
    auto look = [&](const std::string& name, const CallOutcome& call) {
        if (!call.fpObserved) {
            return;
        }
        ++observed;
        const std::string change = DescribeFloatingPointChange(call.before, call.after);
        if (!change.empty()) {
            changes.push_back(name + " left the " + change);
        }
    };
    if (loadObserved_) {
        ++observed;
        const std::string change = DescribeFloatingPointChange(loadBefore_, loadAfter_);
        if (!change.empty()) {
            changes.push_back("loading (the library's entry point) left the " + change);
        }
    }
    if (registration_) {
        look("GetCallBack", *registration_);
    }
    for (const CallRecord& call : sequence_) {
        look(call.name, call.outcome);
    }
    if (freeOutcome_) {
        look("PelvarFree", *freeOutcome_);
    }
    if (observed == 0) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "no call returned (see commands)";
        return outcome;
    }
    // Sorting and merging means the reason names the alphabetically first change, not the earliest
    // one.
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    outcome.observed = changes;
    if (!changes.empty()) {
        outcome.verdict = Verdict::Warn;
        outcome.reason = changes.front() + " (the console puts it back; a POS program may not)";
        if (changes.size() > 1) {
            outcome.reason +=
                " (and " + Plural(static_cast<long long>(changes.size() - 1), "more", "more") + ")";
        }
        return outcome;
    }
    outcome.reason = "no call changed the x87 control word or MXCSR (" +
                     Plural(observed, "call", "calls") + " watched)";
    return outcome;
}

CheckOutcome Session::CheckCycles() {
    CheckOutcome outcome;
    struct Figure {
        const char* name;
        const char* unit;
        double threshold;
        double scale;
        std::vector<double> samples;
    };
    // Thresholds are per cycle in the shown unit and are multiplied by scale for JudgeGrowth, so
    // private memory must grow 4 KiB = 4096 bytes per cycle. The working set's threshold of 0
    // keeps it out of the verdict and the reason; it is only observed.
    Figure figures[] = {
        {"private memory", "KiB", 4.0, 1024.0, {}},
        {"handles", "", 0.5, 1.0, {}},
        {"threads", "", 0.5, 1.0, {}},
        {"working set", "KiB", 0, 1024.0, {}},
    };
    std::vector<int> cycles;
    // Aims at about 20 samples. 100 cycles sample every 5th cycle, 21 samples with cycle 0. 7
    // cycles sample each one, 8 in all, just enough for JudgeGrowth.
    const int step = std::max(1, plan_.cycles / 20);
    auto sample = [&](int cycle) {
        cycles.push_back(cycle);
        figures[0].samples.push_back(static_cast<double>(CommittedPrivateBytes()));
        figures[1].samples.push_back(static_cast<double>(HandleCount()));
        figures[2].samples.push_back(static_cast<double>(ThreadIds().size()));
        figures[3].samples.push_back(static_cast<double>(WorkingSetBytes()));
    };
    // A cycle without GetCallBack or PelvarFree is not what the console
    // does: cycling around an export that ended an earlier child proves
    // nothing.
    for (const char* name : {pelvar::kGetCallBack.name, pelvar::kPelvarFree.name}) {
        if (Avoided(name)) {
            const bool free = std::string(name) == pelvar::kPelvarFree.name;
            outcome.verdict = Verdict::Skip;
            outcome.reason = std::string("could not run the cycles: ") + name +
                             " ended or hung the checker's process in an earlier run (see " +
                             (free ? "release" : "callback-registration") +
                             "), and the console calls it in every cycle";
            return outcome;
        }
    }
    sample(0);
    const double start = NowMs();
    // Each cycle loads the library, registers the callback, calls PelvarFree and unloads; a fault
    // in any step fails the check at that cycle.
    for (int cycle = 1; cycle <= plan_.cycles; ++cycle) {
        const std::string n = " (cycle " + std::to_string(cycle) + ")";
        module_ = Load("LoadLibrary" + n, nullptr, nullptr);
        if (!module_) {
            outcome.verdict = Verdict::Fail;
            outcome.reason = "cycle " + std::to_string(cycle) +
                             ": the library did not load again (error " +
                             std::to_string(GetLastError()) + ")";
            return outcome;
        }
        const CallOutcome registration = Call(pelvar::kGetCallBack, "callback", &CheckerCallback);
        if (registration.kind == CallOutcome::Faulted) {
            outcome.verdict = Verdict::Fail;
            outcome.reason =
                "cycle " + std::to_string(cycle) + ": GetCallBack: " + registration.fault;
            return outcome;
        }
        const CallOutcome free = Call(pelvar::kPelvarFree, "");
        if (free.kind == CallOutcome::Faulted) {
            outcome.verdict = Verdict::Fail;
            outcome.reason = "cycle " + std::to_string(cycle) + ": PelvarFree: " + free.fault;
            return outcome;
        }
        // Once the library stays loaded, further cycles would reload nothing, so the check stops
        // with a warning.
        if (!Unload("FreeLibrary" + n)) {
            outcome.verdict = Verdict::Warn;
            outcome.reason = "cycle " + std::to_string(cycle) +
                             ": the library is still loaded after FreeLibrary, so the cycles "
                             "reload nothing (see release)";
            return outcome;
        }
        // The last cycle is always sampled, even when it falls off the step.
        if (cycle % step == 0 || cycle == plan_.cycles) {
            sample(cycle);
        }
    }
    const double ms = NowMs() - start;
    std::vector<std::string> growing;
    std::string figuresText;
    for (const Figure& figure : figures) {
        const Growth growth = JudgeGrowth(cycles, figure.samples, figure.threshold * figure.scale);
        const double first = figure.samples.front() / figure.scale;
        const double last = figure.samples.back() / figure.scale;
        const std::string unit = *figure.unit ? std::string(" ") + figure.unit : "";
        // perCycle is in bytes or counts, and dividing by scale turns 6144 bytes into "+6.0 KiB
        // per cycle".
        const std::string text = std::string(figure.name) + " " +
                                 Tenths(growth.perCycle / figure.scale, true) + unit +
                                 " per cycle (" + GroupedNumber(std::llround(first)) + " -> " +
                                 GroupedNumber(std::llround(last)) + unit + ")";
        outcome.observed.push_back(text);
        if (figure.threshold > 0) {
            figuresText += std::string(figuresText.empty() ? "" : ", ") + text;
            if (growth.keepsGrowing) {
                growing.push_back(text);
            }
        }
        // All figures have the same number of samples, so they are unjudged together; that makes
        // the verdict a warning unless growth fails it.
        if (!growth.judged) {
            outcome.verdict = Verdict::Warn;
        }
    }
    const std::string head = GroupedNumber(plan_.cycles) + " load cycles in " + Ms(ms) + ": ";
    if (!growing.empty()) {
        outcome.verdict = Verdict::Fail;
        std::string what;
        for (const std::string& g : growing) {
            what += (what.empty() ? "" : "; ") + g;
        }
        outcome.reason =
            head + "keeps growing: " + what + " (the console would show it after many restarts)";
        return outcome;
    }
    if (outcome.verdict == Verdict::Warn) {
        outcome.reason = head + "too few cycles to judge growth (8 samples needed); " + figuresText;
        return outcome;
    }
    outcome.reason = head + figuresText;
    return outcome;
}

// Logs in and starts a sale without timing them. Then, for 1.5 s, it pumps messages while a pinger
// thread asks the checker's window to answer. An unanswered ping fails the check, and a slow
// answer warns.
CheckOutcome Session::CheckFlood() {
    CheckOutcome outcome;
    if (!EnsureLoaded()) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "the library did not load";
        return outcome;
    }
    CallbackLog& log = Log();
    WideString a(AnsiToWide(FirstLoginArgument()));
    WideString b(AnsiToWide(SecondLoginArgument()));
    Call(pelvar::kPelvarLogin, "\"*\", \"*\"", a.Get(), b.Get());
    Call(pelvar::kPelvarReBegin, "");
    // Only the flood is timed: not a slow log-in, not the call that starts it.
    const long long ownBefore = log.ownThreads.load() + log.outsideExport.load();
    log.floodStart = NowMs();
    Pinger pinger(window_, plan_.timeoutMs);
    channel::Send({std::string(kMsgStep), "measuring the callbacks while the window is pinged"});
    Pump(kFloodWindowMs);
    const double window_ms = NowMs() - log.floodStart.load();
    pinger.stop = true;
    // The pinger may be waiting for an answer; keep answering until it ends.
    while (pinger.thread.Valid() && WaitForSingleObject(pinger.thread.Get(), 0) == WAIT_TIMEOUT) {
        Pump(10);
    }
    const long long calls = log.ownThreads.load() + log.outsideExport.load() - ownBefore;
    int peak = 0;
    // Takes the highest sum over any 10 consecutive slots, that is 100 ms, and multiplies it by 10
    // for a per-second peak: 37 callbacks in the best 100 ms read as 370/s.
    for (int i = 0; i + 10 <= CallbackLog::kSlots; ++i) {
        int sum = 0;
        for (int j = 0; j < 10; ++j) {
            sum += log.slots[i + j].load();
        }
        peak = std::max(peak, sum);
    }
    const std::string rate = GroupedNumber(std::llround(calls * 1000.0 / window_ms)) +
                             "/s on average, " + GroupedNumber(peak * 10) + "/s at the peak";
    outcome.observed.push_back(Plural(calls, "callback", "callbacks") +
                               " outside the driver's calls in " + Ms(window_ms) + ": " + rate);
    outcome.observed.push_back("the checker's window answered " +
                               Plural(pinger.pings.load(), "ping", "pings") + ", the slowest in " +
                               Ms(pinger.worst.load()));
    const std::string counted =
        Plural(calls, "callback", "callbacks") + " in " + Ms(window_ms) + " (" + rate + ")";
    if (pinger.unanswered.load() > 0) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = "the checker's window did not answer within " + Ms(plan_.timeoutMs) +
                         " while the driver called back: " + counted;
    } else {
        outcome.reason =
            counted + "; the checker's window answered within " + Ms(pinger.worst.load());
        if (pinger.worst.load() > kSlowAnswerMs) {
            outcome.verdict = Verdict::Warn;
            outcome.reason += " (more than " + Ms(kSlowAnswerMs) + ")";
        }
    }
    return outcome;
}

// Announces the check, runs it and reports its outcome. Every check except load and cycles first
// needs the library and is skipped when it cannot be loaded.
void Session::Run(const std::string& check) {
    channel::Send({std::string(kMsgBegin), check});
    CheckOutcome outcome;
    const bool needsLibrary = check != "load" && check != "cycles";
    if (needsLibrary && !EnsureLoaded()) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "the library did not load (see load)";
    } else if (check == "load") {
        outcome = CheckLoad();
    } else if (check == "exports") {
        outcome = CheckExports();
    } else if (check == "callback-registration") {
        outcome = CheckCallbackRegistration();
    } else if (check == "commands") {
        outcome = CheckCommands();
    } else if (check == "strings") {
        outcome = CheckStrings();
    } else if (check == "money-report") {
        outcome = CheckMoneyReport();
    } else if (check == "callbacks") {
        outcome = CheckCallbacks();
    } else if (check == "release") {
        outcome = CheckRelease();
    } else if (check == "floating-point") {
        outcome = CheckFloatingPoint();
    } else if (check == "cycles") {
        outcome = CheckCycles();
    } else if (check == "flood") {
        outcome = CheckFlood();
    } else {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "unknown check";
    }
    Report(check, outcome);
}

// ---------------------------------------------------------------------------
// The child's command line

std::vector<std::string> Split(const std::string& list) {
    // Splits at commas and drops empty items: "a,,b," gives a and b.
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        const std::size_t end = comma == std::string::npos ? list.size() : comma;
        if (end > at) {
            items.push_back(list.substr(at, end - at));
        }
        at = end + 1;
    }
    return items;
}

std::string Join(const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) {
        list += (list.empty() ? "" : ",") + item;
    }
    return list;
}

} // namespace

// Builds name and value pairs in the order RunChild reads them: the pipe handle as a decimal
// number, and the lists as comma-joined names.
std::vector<std::string> ChildArguments(const ChildPlan& plan, HANDLE pipe) {
    return {"--pipe",
            std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pipe))),
            "--dll",
            WideToUtf8(plan.dllPath),
            "--checks",
            Join(plan.checks),
            "--avoid",
            Join(plan.avoid),
            "--timeout-ms",
            std::to_string(plan.timeoutMs),
            "--cycles",
            std::to_string(plan.cycles),
            "--amount",
            std::to_string(plan.amount),
            "--amount-text",
            plan.amountText,
            "--decimal",
            std::string(1, plan.decimal)};
}

// Reads the pairs, ignoring unknown names and a trailing name without a value; --decimal is taken
// only when its value is one character. Without a pipe it returns 2 at once.
int RunChild(const std::vector<std::string>& args) {
    ChildPlan plan;
    HANDLE pipe = nullptr;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--pipe") {
            pipe = reinterpret_cast<HANDLE>(
                static_cast<std::uintptr_t>(std::strtoull(value.c_str(), nullptr, 10)));
        } else if (name == "--dll") {
            plan.dllPath = Utf8ToWide(value);
        } else if (name == "--checks") {
            plan.checks = Split(value);
        } else if (name == "--avoid") {
            plan.avoid = Split(value);
        } else if (name == "--timeout-ms") {
            plan.timeoutMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--cycles") {
            plan.cycles = std::atoi(value.c_str());
        } else if (name == "--amount") {
            plan.amount = std::strtoll(value.c_str(), nullptr, 10);
        } else if (name == "--amount-text") {
            plan.amountText = value;
        } else if (name == "--decimal" && value.size() == 1) {
            plan.decimal = value[0];
        }
    }
    if (!pipe) {
        return 2;
    }
    // Unattended: no system error boxes for missing media, faults or files.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    channel::Open(pipe);
    // Set before the handlers and the checks, since both tell the checker's thread by this id.
    Log().checkerThread = GetCurrentThreadId();
    // Installed first among vectored handlers, so it sees each exception before the others.
    AddVectoredExceptionHandler(1, Vectored);
    SetUnhandledExceptionFilter(Unhandled);
    {
        // The apartment, the window and the session live across all checks. An exception thrown by
        // one check becomes an ERROR result, so the next check still runs.
        ComApartment com;
        MessageWindow window;
        Session session(plan, window.Get());
        for (const std::string& check : plan.checks) {
            try {
                session.Run(check);
            } catch (const std::exception& e) {
                // Not the driver's fault: the parent reports it as DrvCheck's.
                channel::Send({std::string(kMsgResult), check, "ERROR",
                               std::string("DrvCheck itself failed: ") + e.what()});
            }
        }
        // Done is the last message sent before the process ends itself with exit code 0.
        channel::Send({std::string(kMsgDone)});
        // Whatever the driver still holds (a library the release check did
        // not dare unload, its threads) must not run now: end at once,
        // without the library's process detach.
        TerminateProcess(GetCurrentProcess(), 0);
    }
    return 0;
}
