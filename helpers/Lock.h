#pragma once
// Portable: no Windows header may be included here.
// The short lock a driver thread and the UI thread share (the deposit
// mailbox). On Windows it is a slim reader/writer lock, which waits
// in-process; the C++ runtime's mutex waits on a kernel event once two threads
// meet, and under Wine every such wait and wake is a round trip to the server,
// which halves the rate of a callback flood.
#include <mutex>

#ifdef _WIN32
class ShortLock {
public:
    ShortLock() = default;
    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
    void* state_ = nullptr; // an SRWLOCK: one pointer, zero when free
};
#else
using ShortLock = std::mutex;
#endif
