#include "spy/standin/Writer.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "spy/standin/SessionState.h"

namespace spy {
namespace {

// The writer is started by a callback or by calls in quick succession and
// stops after this many quiet intervals. While it runs it holds a reference
// to the stand-in, so that its code never goes away under it: PelvarFree
// and the host's FreeLibrary of the stand-in (seen through the host's import
// entries) stop it and wait until it has dropped that reference, and the
// calls write what it would have as they come.
constexpr int kQuietIntervals = 3;
constexpr DWORD kIntervalMs = 100;
// How soon the writer looks again for a return line while calls come.
constexpr DWORD kPollMs = 1;
// How long PelvarFree or the host's FreeLibrary waits for the writer to end.
constexpr DWORD kJoinMs = 2000;

// 0: no writer; 1: running. The writer holds a reference to the stand-in
// and drops it on its way out, so the code never goes away under it.
std::atomic<int> g_writerState{0};
// The latest writer's thread, until it is waited for; under g_writerLock.
HANDLE g_writerThread = nullptr;
// When the latest callback after PelvarFree wrote what was counted.
std::atomic<std::int64_t> g_lateFlushAt{-1};
std::atomic<bool> g_writerStop{false};
// The writer sleeps on g_writerWake until its next interval, and a host
// thread that posts a line while it does wakes it. Slim locks and condition
// variables wait in-process; an event's every set is a round trip to the
// server under Wine, dearer than the write it would save.
SRWLOCK g_writerLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_writerWake = CONDITION_VARIABLE_INIT;
std::atomic<bool> g_writerAsleep{false};
// Return lines posted, so that the writer sees calls as activity although
// the next call may have taken their lines along before it looked.
std::atomic<std::uint32_t> g_posts{0};
std::atomic<std::int64_t> g_lastReturn{-1};

// What was counted so far, moved out under the lock; false when nothing was.
bool TakeCounted(CallbackTally& callbacks, ReleaseTally& releases) {
    if (!g_tallied.load(std::memory_order_acquire)) {
        return false;
    }
    TallyHold hold;
    if (!hold) {
        return false;
    }
    g_tallied.store(false, std::memory_order_relaxed);
    std::swap(callbacks, g_callbacks);
    g_releases.MoveInto(releases);
    return true;
}

} // namespace

void TakeTalliesInto(LineBuffer& line, std::int64_t now) {
    CallbackTally callbacks;
    ReleaseTally releases;
    if (!TakeCounted(callbacks, releases)) {
        return;
    }
    if (!callbacks.Empty()) {
        line.Add(callbacks.TakeLines(now));
    }
    releases.TakeLineInto(line, now);
}

std::string TakeTallies(std::int64_t now) {
    LineBuffer line;
    TakeTalliesInto(line, now);
    return std::string(line.View());
}

void Flush() {
    Record([] { g_trace.Write(TakeTallies(TraceFile::Now())); });
}

namespace {

void StopRunningWriter();

DWORD WINAPI WriterMain(void* module) {
    int quiet = 0;
    std::int64_t nextInterval = TraceFile::Now() + kIntervalMs * 1000;
    std::uint32_t postsSeen = g_posts.load();
    std::uint32_t postsLooked = postsSeen;
    bool polling = false;
    for (;;) {
        AcquireSRWLockExclusive(&g_writerLock);
        if (!g_writerStop.load()) {
            const std::int64_t now = TraceFile::Now();
            DWORD wait =
                now >= nextInterval ? 0 : static_cast<DWORD>((nextInterval - now + 999) / 1000);
            if (polling) {
                // Calls are coming: each takes the lines before it along,
                // and the writer looks again a tick of the system's timer
                // later for the last one's, without a wake on every call.
                SleepConditionVariableSRW(&g_writerWake, &g_writerLock,
                                          wait < kPollMs ? wait : kPollMs, 0);
            } else {
                g_writerAsleep.store(true);
                if (!g_trace.HasPosted() && !g_writerStop.load()) {
                    SleepConditionVariableSRW(&g_writerWake, &g_writerLock, wait, 0);
                }
                g_writerAsleep.store(false);
            }
        }
        ReleaseSRWLockExclusive(&g_writerLock);
        const bool stop = g_writerStop.load();
        // While calls come the next one mostly takes the line along before
        // the writer looks: what keeps it polling is that they come.
        const std::uint32_t posts = g_posts.load();
        polling = posts != postsLooked || g_trace.HasPosted();
        postsLooked = posts;
        // A host thread holding the trace's lock is writing a call line,
        // which takes the waiting line along, or posting the next: the
        // writer looks again a tick later rather than wait for it.
        if (g_trace.HasPosted()) {
            g_trace.WritePostedIfFree();
        }
        const std::int64_t now = TraceFile::Now();
        if (!stop && now < nextInterval) {
            continue;
        }
        nextInterval = now >= nextInterval + kIntervalMs * 1000 ? now + kIntervalMs * 1000
                                                                : nextInterval + kIntervalMs * 1000;
        std::string lines;
        Record([&] { lines = TakeTallies(now); });
        // A new interval: its first arguments are looked up in the heap.
        g_heapChecks.store(0, std::memory_order_relaxed);
        quiet = lines.empty() && posts == postsSeen ? quiet + 1 : 0;
        postsSeen = posts;
        Record([&] { g_trace.Write(lines); });
        if (stop || quiet >= kQuietIntervals) {
            break;
        }
    }
    AcquireSRWLockExclusive(&g_writerLock);
    g_writerState.store(0);
    WakeAllConditionVariable(&g_writerWake);
    ReleaseSRWLockExclusive(&g_writerLock);
    // A line posted while the writer was deciding to stop: the host saw it
    // running and left the line to it.
    g_trace.WritePosted();
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

} // namespace

void EnsureWriter() {
    // After PelvarFree, and once the host frees the library, nothing starts
    // it again: its reference would keep the stand-in loaded.
    if (g_writerState.load(std::memory_order_relaxed) != 0 || g_unloading.load() ||
        g_freed.load() || g_unloadAsked.load() || !g_trace.Recording()) {
        return;
    }
    int idle = 0;
    if (!g_writerState.compare_exchange_strong(idle, 1)) {
        return;
    }
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&WriterMain), &self)) {
        g_writerState.store(0);
        return;
    }
    g_writerStop.store(false);
    HANDLE thread = CreateThread(nullptr, 0, &WriterMain, self, 0, nullptr);
    if (!thread) {
        FreeLibrary(self);
        g_writerState.store(0);
        return;
    }
    AcquireSRWLockExclusive(&g_writerLock);
    // The one before has ended: it set the state back before this one began.
    std::swap(g_writerThread, thread);
    ReleaseSRWLockExclusive(&g_writerLock);
    if (thread) {
        CloseHandle(thread);
    }
}

bool StopWriter(bool join) {
    // At the process's end the writer is gone with the other threads,
    // perhaps without having said so.
    if (TraceFile::ProcessEnding()) {
        return false;
    }
    if (g_writerState.load() != 0) {
        StopRunningWriter();
    }
    AcquireSRWLockExclusive(&g_writerLock);
    HANDLE thread = std::exchange(g_writerThread, nullptr);
    ReleaseSRWLockExclusive(&g_writerLock);
    if (!thread) {
        return true;
    }
    // Its end needs the loader lock: not waited for by a thread that holds it.
    const bool gone = WaitForSingleObject(thread, join ? kJoinMs : 0) == WAIT_OBJECT_0;
    if (gone) {
        CloseHandle(thread);
    } else {
        AcquireSRWLockExclusive(&g_writerLock);
        if (!g_writerThread) {
            g_writerThread = thread;
            thread = nullptr;
        }
        ReleaseSRWLockExclusive(&g_writerLock);
        if (thread) {
            CloseHandle(thread);
        }
    }
    return gone;
}

void ForgetWriter() {
    if (g_writerThread) {
        CloseHandle(std::exchange(g_writerThread, nullptr));
    }
}

void FlushAfterFree(std::int64_t now) {
    const std::int64_t last = g_lateFlushAt.load(std::memory_order_relaxed);
    std::int64_t expected = last;
    if ((last < 0 || now - last >= kIntervalMs * 1000) &&
        g_lateFlushAt.compare_exchange_strong(expected, now)) {
        Flush();
    }
}

namespace {

void StopRunningWriter() {
    g_writerStop.store(true);
    const ULONGLONG deadline = GetTickCount64() + 2000;
    AcquireSRWLockExclusive(&g_writerLock);
    WakeAllConditionVariable(&g_writerWake);
    while (g_writerState.load() != 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline || !SleepConditionVariableSRW(&g_writerWake, &g_writerLock,
                                                          static_cast<DWORD>(deadline - now), 0)) {
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_writerLock);
}

} // namespace

void PostReturn(std::string_view line, std::int64_t end) {
    g_trace.Post(line);
    g_posts.fetch_add(1, std::memory_order_relaxed);
    if (g_writerState.load() == 0) {
        g_trace.WritePosted();
        // Calls in quick succession bring the writer back; a thread costs
        // far more than a write, so a lone call does not.
        const std::int64_t previous = g_lastReturn.load(std::memory_order_relaxed);
        if (previous >= 0 && end - previous < kIntervalMs * 1000 && !g_freed.load()) {
            EnsureWriter();
        }
    } else if (g_writerAsleep.load()) {
        AcquireSRWLockExclusive(&g_writerLock);
        ReleaseSRWLockExclusive(&g_writerLock);
        WakeConditionVariable(&g_writerWake);
    }
    g_lastReturn.store(end, std::memory_order_relaxed);
}

} // namespace spy
