#pragma once
// The checker's deposit callback and what it counts: the driver may call it
// from any thread, at any rate, so it counts without waiting and hands the
// text on as the console does, through one posted notice at a time to the
// checker's window.
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <string>

namespace child {

struct CallbackLog {
    DWORD checkerThread = 0;
    std::atomic<bool> insideCall{false};
    std::atomic<bool> freed{false};
    std::atomic<long long> total{0};
    std::atomic<long long> afterFree{0};
    std::atomic<long long> insideExport{0};  // the checker's thread, inside a driver call
    std::atomic<long long> outsideExport{0}; // the checker's thread, from a message it pumped
    std::atomic<long long> ownThreads{0};    // threads of the driver's
    std::atomic<double> first{0};
    std::atomic<double> last{0};
    // The flood's counts per 10 ms, from floodStart on.
    std::atomic<double> floodStart{0};
    static constexpr int kSlots = 400;
    std::atomic<int> slots[kSlots] = {};

    SRWLOCK lock = SRWLOCK_INIT; // the thread list, the latest text, the notice
    DWORD threads[32] = {};
    int threadCount = 0;
    std::u16string latest;
    // As the console's mailbox: the window to notify, and whether a notice
    // is on its way (one at a time, however fast the driver calls).
    HWND window = nullptr;
    bool posted = false;
    std::atomic<long long> notices{0};
    // The first callbacks' arguments are checked to be automation strings.
    std::atomic<int> inspected{0};
    std::string badArgument; // under lock
};

// Never destroyed: callbacks may come until the process ends.
CallbackLog& Log();

void __stdcall CheckerCallback(BSTR amount);

// A hidden window of the checker's thread: what the callbacks notify and
// the flood pings.
class MessageWindow {
public:
    MessageWindow();
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;
    HWND Get() const { return window_; }

private:
    HWND window_ = nullptr;
};

} // namespace child
