// The statically linked C and C++ runtimes run their one-time set-ups through
// pthread_once: on 32-bit the unwinder does so at every load, to register this
// DLL's frame tables. The threads library's own pthread_once keeps a record
// for the calling thread (memory, an event, a duplicate of the thread handle
// and a TLS slot) that only the end of that thread frees. The console loads
// and unloads the DLL on its one UI thread, so every Restart left a record
// behind, two handles each, and after about a thousand the TLS slots ran out
// and the threads library ended the console.
//
// The link sends every pthread_once call of the runtimes here instead
// (-Wl,--wrap=pthread_once), which needs no per-thread state at all.
#include <windows.h>

// pthread_once_t is a long that starts at zero. Each flag is only ever passed
// here: the threads library's own set-ups use flags of their own.
extern "C" int __wrap_pthread_once(long* once, void (*init)()) noexcept {
    constexpr long kIdle = 0;
    constexpr long kDone = 1;
    constexpr long kRunning = 2;
    for (;;) {
        const long state = InterlockedCompareExchange(once, kRunning, kIdle);
        if (state == kDone) {
            return 0;
        }
        if (state == kIdle) {
            init();
            InterlockedExchange(once, kDone);
            return 0;
        }
        // Another thread runs init: these are short, so waiting by yielding
        // is enough.
        SwitchToThread();
    }
}
