#pragma once
// Portable: no Windows header may be included here.
// At process end the system has already ended the host's other threads. One
// of them may have held the trace's lock, in the middle of a write or of
// changing the lines that wait for the writer; its lock is never let go.
// What the thread left behind decides what may still be written after it.

#include <cstdint>

// What the holder of the trace's lock was doing.
enum class HeldFor {
    Nothing,        // between the steps below: everything is sound
    ChangingPosted, // appending to or clearing the waiting lines
    Writing,        // inside WriteFile
    SwitchingPart,  // closing a part and opening the next
};

struct InterruptedWrite {
    std::uint64_t start = 0;    // the part's length when the write began
    std::uint64_t size = 0;     // the bytes it was to write
    std::uint64_t position = 0; // where the file stands now
    bool ofPosted = false;      // what it wrote held the waiting lines
};

struct WriteRecovery {
    bool possible = false;   // false: nothing more may go to the file
    bool keepPosted = false; // the waiting lines are sound and not yet written
    std::uint64_t bytes = 0; // the part's length from now on
};

// bytes: the part's length as the trace counted it.
WriteRecovery RecoverAfterHolder(HeldFor held, std::uint64_t bytes, const InterruptedWrite& write);
