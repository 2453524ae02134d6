#include "spy/standin/CallbackWrapper.h"

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <mutex>

#include "spy/record/JsonLine.h"
#include "spy/standin/QuickInspection.h"
#include "spy/standin/SessionState.h"
#include "spy/standin/Thunks.h"
#include "spy/standin/Writer.h"

namespace spy {
namespace {

// The callback argument slot holds this while the host's callback runs with
// a null argument.
void* const kNullArgument = reinterpret_cast<void*>(1);

std::atomic<bool> g_afterFreeReported{false};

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
    TallyHold hold;
    if (!hold) {
        return true;
    }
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
        if (TallyHold hold; hold) {
            g_callbacks.AddHostTime(tid, took);
            g_tallied.store(true, std::memory_order_release);
        }
    }
    if (afterFree && !g_afterFreeReported.exchange(true)) {
        Finding("callbacks", "FAIL",
                "the driver called back " + std::to_string(MsSinceFree()) +
                    " ms after PelvarFree returned");
    }
    if (afterFree) {
        FlushAfterFree(TraceFile::Now());
    } else {
        EnsureWriter();
    }
    SetThreadLastError(after);
}

} // namespace

pelvar::DepositCallback WrapCallback(pelvar::DepositCallback host) {
    g_hostCallback.store(host, std::memory_order_release);
    if (!host) {
        return nullptr;
    }
    g_lastHostCallback = host;
    // The piece of code that outlives the stand-in, or the wrapper itself
    // when there is none.
    void* const thunk = CallbackThunk();
    return thunk ? reinterpret_cast<pelvar::DepositCallback>(thunk) : &CallbackWrapper;
}

void* Wrapper() {
    return reinterpret_cast<void*>(&CallbackWrapper);
}

void* LastHostCallback() {
    return reinterpret_cast<void*>(g_lastHostCallback);
}

} // namespace spy
