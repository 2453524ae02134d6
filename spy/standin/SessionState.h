#pragma once
// What the parts of the session share: the trace of this load, the vendor's
// driver behind it, the counts and the per-thread slots. One instance of
// each, for the one load of the stand-in; every part of the session reads
// them here and nowhere keeps a copy.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "spy/record/CallbackTally.h"
#include "spy/standin/Session.h"
#include "spy/standin/SpinLock.h"
#include "spy/standin/ThreadBlock.h"
#include "spy/standin/TraceFile.h"

namespace spy {

inline constexpr int kPointerDigits = sizeof(void*) * 2;

extern HMODULE g_self;
extern TraceFile g_trace;

// The vendor's driver: ours to free when the host unloads the stand-in.
extern HMODULE g_vendor;
extern std::uintptr_t g_vendorBase, g_vendorEnd;
extern VendorExports g_exports;

// Calls numbered as they come, and counted also when the vendor lacks them.
extern std::atomic<long> g_seq;
extern std::atomic<long> g_calls;
extern std::atomic<bool> g_freed;
extern std::atomic<std::int64_t> g_freedAt;
extern std::atomic<bool> g_unloading;
// The host called FreeLibrary on the stand-in and no export since: the
// writer is not started again meanwhile (its reference would delay the
// unload the host asked for).
extern std::atomic<bool> g_unloadAsked;
// While the vendor's driver is being loaded: what the loader brings then is
// the driver's.
extern std::atomic<bool> g_loadingVendor;

// Whether the calling thread holds the loader lock (in a DllMain of the
// host's, or the stand-in's own): it must then not wait for a thread to end.
bool LoaderLockHeld();

// Per thread: the call in progress (its seq and export) and the argument of
// the host's callback being run, for the fault handler and the release hook.
extern DWORD g_seqSlot;
extern DWORD g_fnSlot;
extern DWORD g_callbackSlot;

inline void* SlotValue(DWORD slot) {
    return slot < 64 ? ThreadSlots()[slot] : TlsGetValue(slot);
}
inline void SetSlot(DWORD slot, void* value) {
    if (slot < 64) {
        ThreadSlots()[slot] = value;
    } else {
        TlsSetValue(slot, value);
    }
}

// What the callbacks and the releases did, counted under a short lock and
// written by the writer or taken along by the next call's line.
extern SpinLock g_tallyLock;
// The tally lock as every part takes it. At the process's end it is only
// tried for a short time, since its holder may be a thread the system has
// ended, and once that failed not waited for again: what would have been
// counted is dropped (and the number of drops written at the end).
class TallyHold {
public:
    TallyHold();
    ~TallyHold();
    TallyHold(const TallyHold&) = delete;
    TallyHold& operator=(const TallyHold&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};
// Set with anything counted under the lock, so that a call with nothing to
// take along does not take the lock.
extern std::atomic<bool> g_tallied;
extern CallbackTally g_callbacks;
extern ReleaseTally g_releases;
// Arguments whose heap block is looked up in the current interval: the
// first few of each, since asking the heap costs as much as the callback.
inline constexpr int kHeapChecked = 16;
extern std::atomic<int> g_heapChecks;

// Runs f unless recording has stopped; the stand-in running out of memory
// stops it, never the host.
template <class F> void Record(F&& f) noexcept {
    if (!g_trace.Recording()) {
        return;
    }
    try {
        f();
    } catch (...) {
        g_trace.Stop("the stand-in ran out of memory");
    }
}

std::string Hex(const void* p);

} // namespace spy
