#include "checker/win/MessagePump.h"

#include <algorithm>

#include "checker/core/Analysis.h"
#include "checker/win/Channel.h"
#include "checker/core/Protocol.h"
#include "checker/win/System.h"
#include "helpers/Address.h"

namespace child {
namespace {

// While set, the pump notes a message it hands to the driver's code: a
// timer procedure or a window procedure of its image.
struct LateMessages {
    const CodeRanges* code = nullptr;
    double since = 0;
    std::string first;
};
LateMessages gLate;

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
                      Milliseconds(NowMs() - gLate.since) + " after PelvarFree returned";
    } else if (msg.message == WM_TIMER && !msg.hwnd && module.empty()) {
        // The checker sets no timer on this thread. Under Wine the message
        // carries a handle of the system's in place of the procedure.
        gLate.first = "a timer on the calling thread (its procedure " + HexAddress(target) +
                      ", in no module) fired " + Milliseconds(NowMs() - gLate.since) +
                      " after PelvarFree returned";
    }
}

} // namespace

// Handles messages for up to ms, or until done() says so; a driver that
// needs a message pump gets one.
void Pump(DWORD ms, const std::function<bool()>& done) {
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
        if (now >= end || done()) {
            return;
        }
        const DWORD left = static_cast<DWORD>(std::min(end - now, 10.0)) + 1;
        MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

void Pump(DWORD ms) {
    Pump(ms, [] { return false; });
}

void StartLateWatch(const CodeRanges* code) {
    gLate = LateMessages{code, NowMs(), {}};
}

std::string EndLateWatch() {
    std::string first = gLate.first;
    gLate = LateMessages{};
    return first;
}

} // namespace child
