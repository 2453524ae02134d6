#include "spy/standin/SessionState.h"

#include "spy/record/TraceValues.h"

namespace spy {

HMODULE g_self = nullptr;
TraceFile g_trace;

HMODULE g_vendor = nullptr;
std::uintptr_t g_vendorBase = 0, g_vendorEnd = 0;
VendorExports g_exports;

std::atomic<long> g_seq{0};
std::atomic<long> g_calls{0};
std::atomic<bool> g_freed{false};
std::atomic<std::int64_t> g_freedAt{0};
std::atomic<bool> g_unloading{false};
std::atomic<bool> g_unloadAsked{false};
std::atomic<bool> g_loadingVendor{false};

DWORD g_seqSlot = TLS_OUT_OF_INDEXES;
DWORD g_fnSlot = TLS_OUT_OF_INDEXES;
DWORD g_callbackSlot = TLS_OUT_OF_INDEXES;

SpinLock g_tallyLock;

namespace {

// How long the process's end waits for what a thread still being ended (under
// Wine) was counting.
constexpr DWORD kProcessEndTallyWaitMs = 100;
std::atomic<bool> g_tallyGaveUp{false};

} // namespace

TallyHold::TallyHold() {
    if (!TraceFile::ProcessEnding()) {
        g_tallyLock.lock();
        held_ = true;
        return;
    }
    held_ = g_tallyGaveUp.load() ? g_tallyLock.try_lock()
                                 : g_tallyLock.try_lock_for(kProcessEndTallyWaitMs);
    if (!held_) {
        g_tallyGaveUp.store(true);
        g_trace.NoteDropped();
    }
}

TallyHold::~TallyHold() {
    if (held_) {
        g_tallyLock.unlock();
    }
}
std::atomic<bool> g_tallied{false};
CallbackTally g_callbacks;
ReleaseTally g_releases;
std::atomic<int> g_heapChecks{0};

bool LoaderLockHeld() {
    // The process environment block's loader lock, where the system keeps
    // it for each bitness; its owner is a thread id as a handle.
#ifdef _WIN64
    void* peb;
    asm("movq %%gs:0x60, %0" : "=r"(peb));
    constexpr std::size_t kLoaderLockAt = 0x110;
#else
    void* peb;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    constexpr std::size_t kLoaderLockAt = 0xA0;
#endif
    auto* lock =
        *reinterpret_cast<CRITICAL_SECTION**>(static_cast<unsigned char*>(peb) + kLoaderLockAt);
    return lock && reinterpret_cast<std::uintptr_t>(lock->OwningThread) == ThreadId();
}

std::string Hex(const void* p) {
    return HexValue(reinterpret_cast<std::uintptr_t>(p), kPointerDigits);
}

} // namespace spy
