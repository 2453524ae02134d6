#include "spy/standin/CallbackWrapper.h"

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "spy/record/JsonLine.h"
#include "spy/record/JsonLine.h"
#include "spy/standin/QuickInspection.h"
#include "spy/standin/SessionState.h"
#include "spy/standin/Writer.h"

namespace spy {
namespace {

// The callback argument slot holds this while the host's callback runs with
// a null argument.
void* const kNullArgument = reinterpret_cast<void*>(1);

std::atomic<bool> g_afterFreeReported{false};

// The vendor gets this small piece of code instead of the host's callback:
// it jumps through slot, which leads to the stand-in's wrapper while it is
// loaded and to the host's callback after, because a vendor that was never
// told PelvarFree keeps calling. It is never freed for that reason.
struct CallbackThunk {
    unsigned char code[16];
    void* volatile slot;
};
CallbackThunk* g_thunk = nullptr;
std::atomic<pelvar::DepositCallback> g_hostCallback{nullptr};
pelvar::DepositCallback g_lastHostCallback = nullptr;

// The callback's own time: the stamp counter once its rate is known, the
// performance counter before.
std::int64_t CallbackClock(bool stamps) {
    return stamps ? TraceFile::Stamp() : TraceFile::Now();
}

// Counts a callback with its text copied into Units on this frame; false,
// with nothing counted, when the text fills them and a longer copy is due.
template <std::size_t Units>
bool CountCallback(BSTR amount, const CallbackSample& counted, bool heapCheck) {
    char16_t copy[Units];
    const CallbackArgument argument = CopyCallbackArgument(amount, copy, Units, heapCheck);
    if (argument.filled && Units < kTextLimit + 1) {
        return false;
    }
    CallbackSample sample = counted;
    sample.text = std::u16string_view(copy, argument.copied);
    sample.improper = !argument.proper;
    std::lock_guard hold(g_tallyLock);
    g_callbacks.Add(sample);
    g_tallied.store(true, std::memory_order_release);
    return true;
}

// A text longer than an amount: its copy takes a frame of 8 KiB, whose
// probe every short amount would pay if it were the common path's.
[[gnu::noinline]] void CountLongCallback(BSTR amount, const CallbackSample& counted,
                                         bool heapCheck) {
    CountCallback<kTextLimit + 1>(amount, counted, heapCheck);
}

void __stdcall CallbackWrapper(BSTR amount) {
    const DWORD error = ThreadLastError();
    const pelvar::DepositCallback host = g_hostCallback.load(std::memory_order_acquire);
    const DWORD tid = ThreadId();
    const bool afterFree = g_freed.load(std::memory_order_relaxed);
    // Counted and its text copied before the host may free it (which it
    // must not); the host's time is added after. On the driver's thread
    // nothing more than that copy and a count: no wait for the disk, and the
    // heap asked about only the first few of each interval.
    const bool recording = g_trace.Recording();
    const bool stamps = TraceFile::StampRateKnown();
    const std::int64_t start = CallbackClock(stamps);
    if (recording) {
        Record([&] {
            const bool heapCheck = g_heapChecks.load(std::memory_order_relaxed) < kHeapChecked;
            if (heapCheck) {
                g_heapChecks.fetch_add(1, std::memory_order_relaxed);
            }
            CallbackSample sample;
            sample.tid = tid;
            sample.t = stamps ? TraceFile::StampTime(start) : start;
            sample.afterFree = afterFree;
            if (!CountCallback<64>(amount, sample, heapCheck)) {
                CountLongCallback(amount, sample, heapCheck);
            }
        });
    }
    void* const previous = SlotValue(g_callbackSlot);
    SetSlot(g_callbackSlot, amount ? static_cast<void*>(amount) : kNullArgument);
    SetThreadLastError(error);
    if (host) {
        host(amount);
    }
    const DWORD after = ThreadLastError();
    const std::int64_t took =
        stamps ? TraceFile::StampToUs(TraceFile::Stamp() - start) : TraceFile::Now() - start;
    SetSlot(g_callbackSlot, previous);
    // Under a microsecond the host's time adds nothing to the counts.
    if (recording && took > 0) {
        std::lock_guard hold(g_tallyLock);
        g_callbacks.AddHostTime(tid, took);
        g_tallied.store(true, std::memory_order_release);
    }
    if (afterFree && !g_afterFreeReported.exchange(true)) {
        Finding("callbacks", "FAIL",
                "the driver called back " + std::to_string(MsSinceFree()) +
                    " ms after PelvarFree returned");
    }
    EnsureWriter();
    SetThreadLastError(after);
}

} // namespace

pelvar::DepositCallback WrapCallback(pelvar::DepositCallback host) {
    g_hostCallback.store(host, std::memory_order_release);
    if (!host) {
        return nullptr;
    }
    g_lastHostCallback = host;
    if (!g_thunk) {
        return &CallbackWrapper;
    }
    return reinterpret_cast<pelvar::DepositCallback>(static_cast<void*>(g_thunk->code));
}

void MakeCallbackThunk() {
    g_thunk = static_cast<CallbackThunk*>(VirtualAlloc(
        nullptr, sizeof(CallbackThunk), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (g_thunk) {
        // jmp [slot]: rip-relative on 64-bit, absolute on 32-bit.
        const unsigned char jump[] = {0xFF, 0x25};
        std::memcpy(g_thunk->code, jump, sizeof jump);
#ifdef _WIN64
        const std::int32_t displacement = static_cast<std::int32_t>(
            offsetof(CallbackThunk, slot) - (sizeof jump + sizeof(std::int32_t)));
#else
        const auto displacement =
            static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(&g_thunk->slot));
#endif
        std::memcpy(g_thunk->code + sizeof jump, &displacement, sizeof displacement);
        g_thunk->slot = reinterpret_cast<void*>(&CallbackWrapper);
        FlushInstructionCache(GetCurrentProcess(), g_thunk, sizeof(CallbackThunk));
    }
}

void HandCallbackToHost() {
    if (g_thunk) {
        g_thunk->slot = reinterpret_cast<void*>(g_lastHostCallback);
    }
}

} // namespace spy
