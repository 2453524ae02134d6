#include "spy/standin/Releases.h"

#include <mutex>

#include "spy/record/JsonLine.h"
#include "spy/record/PointerSet.h"
#include "spy/standin/ReleaseWatch.h"
#include "spy/standin/SessionState.h"

namespace spy {
namespace {

// Out-variable strings remembered for their release; a host that never
// releases would otherwise grow the set for as long as it runs.
constexpr std::size_t kOutStringsKept = 1 << 16;

ReleaseWatch g_watch;
bool g_watching = false;
PointerSet g_outStrings(kOutStringsKept);
std::uint64_t g_outStringsForgotten = 0;

void NoteRelease(BSTR text) {
    const DWORD tid = GetCurrentThreadId();
    if (SlotValue(g_callbackSlot) == text) {
        Record([&] {
            {
                std::lock_guard hold(g_tallyLock);
                g_callbacks.AddReleased(tid);
                g_tallied.store(true, std::memory_order_release);
            }
            g_trace.Write(JsonLine("released-callback-string")
                              .Number("t", TraceFile::Now())
                              .Unsigned("tid", tid)
                              .String("ptr", Hex(text))
                              .Finish());
        });
        return;
    }
    std::lock_guard hold(g_tallyLock);
    if (g_outStrings.Erase(reinterpret_cast<std::uintptr_t>(text))) {
        g_releases.Add(reinterpret_cast<std::uintptr_t>(text), kPointerDigits);
        g_tallied.store(true, std::memory_order_release);
    }
}

void WINAPI ReleaseHook(BSTR text) {
    const DWORD error = GetLastError();
    if (text) {
        try {
            NoteRelease(text);
        } catch (...) {
            // The set could not grow: that release goes unseen.
        }
    }
    SetLastError(error);
    g_watch.Original()(text);
}

} // namespace

bool StartReleaseWatch(std::string& why) {
    g_watching = g_watch.Start(&ReleaseHook, why);
    return g_watching;
}

void StopReleaseWatch() {
    g_watch.Stop();
}

bool ReleasesWatched() {
    return g_watching;
}

void HandedOut(BSTR text) {
    if (g_watching) {
        std::lock_guard hold(g_tallyLock);
        if (!g_outStrings.Insert(reinterpret_cast<std::uintptr_t>(text)) &&
            g_outStrings.Size() >= kOutStringsKept) {
            ++g_outStringsForgotten;
        }
    }
}

std::uint64_t UnreleasedLocked() {
    return g_outStrings.Size() + g_outStringsForgotten;
}

} // namespace spy
