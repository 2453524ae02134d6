/*
 * CheckerCallback is what the driver calls with each deposit text: it counts the call by thread
 * and by whether the checker's thread was inside a driver call, files outside calls in the flood's
 * slots, inspects the first arguments and keeps the latest text under the lock. From the driver's
 * threads it posts at most one notice at a time to the MessageWindow's window, whose procedure
 * clears posted again. MessageWindow enters its window in the shared log so the callback knows
 * where to post, and removes it before destroying it.
 */
#include "checker/win/CallbackLog.h"

#include <algorithm>

#include "checker/win/System.h"
#include "contract/StringInspection.h"
#include "driver/WideString.h"

namespace child {
namespace {

constexpr UINT kDepositNotice = WM_APP + 1;
constexpr int kInspectedCallbacks = 16;

} // namespace

CallbackLog& Log() {
    // Never deleted, so no destructor at exit can leave a late callback with a destroyed log.
    static auto* log = new CallbackLog; // callbacks may come until the process ends
    return *log;
}

void __stdcall CheckerCallback(BSTR amount) {
    CallbackLog& log = Log();
    const double now = NowMs();
    const bool onChecker = GetCurrentThreadId() == log.checkerThread;
    if (log.freed.load()) {
        ++log.afterFree;
    }
    // Post-increment lets only the caller that saw 0 set first, even with several threads at once.
    if (log.total++ == 0) {
        log.first = now;
    }
    log.last = now;
    // Outside: from a driver thread, or from the checker's thread while it is not inside a driver
    // call.
    const bool outside = !onChecker || !log.insideCall.load();
    if (onChecker) {
        ++(log.insideCall.load() ? log.insideExport : log.outsideExport);
    } else {
        ++log.ownThreads;
    }
    if (outside) {
        const double start = log.floodStart.load();
        if (start > 0) {
            // The 10 ms step since floodStart: 37.5 ms after it is slot 3; calls before it or past
            // the 400th slot are dropped.
            const int slot = static_cast<int>((now - start) / 10);
            if (slot >= 0 && slot < CallbackLog::kSlots) {
                ++log.slots[slot];
            }
        }
    }
    // inspected keeps rising past the limit, so only the first 16 calls, across all threads, are
    // inspected, and only the first problem is kept.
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
    if (!onChecker) {
        const DWORD self = GetCurrentThreadId();
        bool known = false;
        // At most 32 ids are listed; a further new thread is still counted in ownThreads.
        for (int i = 0; i < log.threadCount; ++i) {
            known = known || log.threads[i] == self;
        }
        if (!known && log.threadCount < 32) {
            log.threads[log.threadCount++] = self;
        }
    }
    const std::wstring_view text = BstrView(amount);
    // At most 4096 code units are kept, however long the text.
    log.latest.assign(reinterpret_cast<const char16_t*>(text.data()),
                      std::min<std::size_t>(text.size(), 4096));
    // While posted is set, further callbacks only replace latest until the window's procedure
    // clears it.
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

static LRESULT CALLBACK CheckerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kDepositNotice) {
        CallbackLog& log = Log();
        std::u16string shown;
        // Clearing posted under the lock lets the next callback post a fresh notice.
        AcquireSRWLockExclusive(&log.lock);
        shown = log.latest;
        log.posted = false;
        ReleaseSRWLockExclusive(&log.lock);
        ++log.notices;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

MessageWindow::MessageWindow() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = CheckerWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"DrvCheckChild";
    RegisterClassW(&windowClass);
    // HWND_MESSAGE makes a message-only window: it gets posted and sent messages but is never
    // shown.
    window_ = CreateWindowExW(0, L"DrvCheckChild", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    AcquireSRWLockExclusive(&Log().lock);
    Log().window = window_;
    ReleaseSRWLockExclusive(&Log().lock);
}

MessageWindow::~MessageWindow() {
    AcquireSRWLockExclusive(&Log().lock);
    Log().window = nullptr;
    ReleaseSRWLockExclusive(&Log().lock);
    if (window_) {
        DestroyWindow(window_);
    }
}

} // namespace child
