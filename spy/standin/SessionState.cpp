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

DWORD g_seqSlot = TLS_OUT_OF_INDEXES;
DWORD g_fnSlot = TLS_OUT_OF_INDEXES;
DWORD g_callbackSlot = TLS_OUT_OF_INDEXES;

SpinLock g_tallyLock;
std::atomic<bool> g_tallied{false};
CallbackTally g_callbacks;
ReleaseTally g_releases;
std::atomic<int> g_heapChecks{0};

std::string Hex(const void* p) {
    return HexValue(reinterpret_cast<std::uintptr_t>(p), kPointerDigits);
}

} // namespace spy
