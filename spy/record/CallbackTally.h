#pragma once
// Portable: no Windows header may be included here.
// Callbacks and releases counted as they happen and written as a few lines
// per interval: a flood of a million adds lines, not a million lines. The
// owner serialises access (a short lock); nothing here waits or writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spy/record/LineBuffer.h"

struct CallbackSample {
    std::uint32_t tid = 0;
    std::int64_t t = 0;       // microseconds since the load
    std::u16string_view text; // the driver's argument, copied here
    std::int64_t hostUs = 0;  // how long the host's callback took, when known
    bool afterFree = false;
    bool improper = false;
};

class CallbackTally {
public:
    void Add(const CallbackSample& sample);
    // How long the host's callback took, for the latest one of tid (added
    // after it returns: the text is taken before, while the driver's string
    // is surely alive).
    void AddHostTime(std::uint32_t tid, std::int64_t hostUs);
    // A callback's own argument released by the host, counted on its thread.
    void AddReleased(std::uint32_t tid);
    bool Empty() const { return threads_.empty(); }
    // One "callbacks" line per thread seen since the last call, t = now;
    // empty when nothing came.
    std::string TakeLines(std::int64_t now);

private:
    struct Thread {
        std::uint32_t tid = 0;
        std::uint64_t count = 0;
        std::u16string first, last;
        std::int64_t firstT = 0, lastT = 0, maxHostUs = 0, totalHostUs = 0;
        std::uint64_t afterFree = 0, improper = 0, released = 0;
    };
    Thread& For(std::uint32_t tid);
    std::vector<Thread> threads_;
};

// Releases of driver strings by the host, coalesced the same way. A host
// releases the string of every status query: Add keeps the pointer as it
// is, and only TakeLine forms text.
class ReleaseTally {
public:
    static constexpr std::size_t kListed = 64;
    void Add(std::uint64_t pointer, int pointerDigits);
    std::string TakeLine(std::int64_t now);
    // The same appended to a line being formed (the host's call line, which
    // takes along the release of every status query's string).
    void TakeLineInto(LineBuffer& line, std::int64_t now);
    // What was counted, moved into an empty tally (copying only the pointers
    // listed): the owner takes it under its lock and forms the line after.
    void MoveInto(ReleaseTally& into);

private:
    std::uint64_t count_ = 0;
    std::size_t listedCount_ = 0;
    int digits_ = 0;
    std::uint64_t listed_[kListed] = {};
};
