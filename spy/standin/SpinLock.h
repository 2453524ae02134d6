#pragma once
// The stand-in's locks on the host's and the driver's threads: a flag taken
// with one exchange and let go with one store. A slim reader/writer lock
// under Wine wakes its waiters' address on every release, a call that costs
// more than the rest of a callback's own time. Holders keep it for a copy, a
// count, a swap or one write to the file, so a waiter spins briefly, then
// yields, then sleeps a millisecond at a time, so that a holder of lower
// priority on a single processor still gets to run.
#include <windows.h>

#include <atomic>

class SpinLock {
public:
    void lock() noexcept {
        for (int tries = 0; held_.exchange(true, std::memory_order_acquire); ++tries) {
            // Waiting reads the flag and writes it only once it is free: an
            // exchange on every try would take the line from the holder each
            // time, and the holder touches it with every lock and unlock.
            for (; held_.load(std::memory_order_relaxed); ++tries) {
                if (tries < 64) {
                    YieldProcessor();
                } else if (tries < 128) {
                    SwitchToThread();
                } else {
                    Sleep(1);
                }
            }
        }
    }
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    // For the process's end, where a holder may be a thread the system has
    // ended (it never lets go) or, under Wine, one still being ended.
    bool try_lock_for(DWORD ms) noexcept {
        const ULONGLONG deadline = GetTickCount64() + ms;
        while (!try_lock()) {
            if (GetTickCount64() >= deadline) {
                return false;
            }
            Sleep(1);
        }
        return true;
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
