#pragma once
// Portable: no Windows header may be included here.
// Which faults belong to the watch of the driver's code after PelvarFree.
// The watch takes the execute right from the image's pages; how a system
// reports the first instruction fetched there differs: an access violation
// whose data address is the instruction's own (an execute access, or a read
// where the system has no execute protection of its own), or, under user-mode
// emulation of a 32-bit processor, an illegal instruction at that address.
#include <cstdint>

namespace watch {

inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;

// What an exception record says, in portable terms.
struct FaultRecord {
    std::uint32_t code = 0;
    std::uint32_t parameters = 0;    // how many of info are set
    std::uintptr_t info[2] = {0, 0}; // access kind, data address
    std::uintptr_t address = 0;      // where the instruction is
};

// Where the faulting instruction lies, as the handler finds it.
struct FaultPlace {
    bool armedEver = false;     // a watch has been armed in this process
    bool watched = false;       // on a page the armed watch made non-executable
    bool watchedBefore = false; // on a page an earlier watch made non-executable
    bool executableNow = false; // the page may be executed as it is now
    // This thread was let run on at this very address once already, after
    // an illegal instruction on a page that was executable by then.
    bool retriedHere = false;
};

enum class WatchAction {
    PassOn,  // not the watch's: the next handler (or the crash) takes it
    Watched, // the watch's own fault: note the run, restore, run on
    RunOn,   // a fetch that faulted while the watch was on and is handled
             // only after the protection came back: run the code on
};

// Whether the record can be a fetch from a page without execute rights.
bool IsFetchFault(const FaultRecord& record);

WatchAction DecideWatchFault(const FaultRecord& record, const FaultPlace& place);

} // namespace watch
