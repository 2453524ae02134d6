#pragma once
// The trace file of one load of the stand-in. Every line given to Write goes
// to the system with WriteFile before Write returns: nothing of ours buffers
// it, so a host that dies a moment later leaves it in the file. Lines given
// to Post wait for the stand-in's writer or the next Write, whichever comes
// first, and go out ahead of it in the same WriteFile.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/OwnedHandle.h"
#include "spy/record/WriteRecovery.h"
#include "spy/standin/SpinLock.h"

class TraceFile {
public:
    // Creates the folder if needed and the first part; false (and nothing
    // recorded from then on) when the folder cannot be written.
    bool Open(const std::wstring& folder, const std::string& program, unsigned long pid,
              const SYSTEMTIME& startUtc);
    bool Recording() const { return recording_; }
    // Writes whole lines (each ended by CR LF) in one WriteFile; starts a next
    // part when this one would pass its limit.
    // Posted lines still waiting go first.
    void Write(std::string_view lines);
    // Lines that may wait a moment: the return line, whose synchronous write
    // would double what every call costs the host.
    void Post(std::string_view lines);
    bool HasPosted() const { return posted_.load(); }
    // What waits, written now (by the writer, or when the host may be ending:
    // then only if nobody holds the lock).
    void WritePosted();
    void WritePostedIfFree();
    // At process end, when the system has ended every other thread: one of
    // them may have held the lock (under Wine, one still being ended lets go
    // a moment later). The lines go after what it left in the file, or
    // nowhere when that cannot be known.
    void WriteAtProcessEnd(std::string_view lines);
    // Stops recording and says why in the trace.
    void Stop(const std::string& why);
    // Whether the process is ending: its other threads are gone, perhaps
    // holding a lock. From then on every lock is only tried, for a short
    // time, and a line that would have to wait longer is dropped.
    static bool ProcessEnding();
    // Lines dropped so (by the trace, or counted by the stand-in's own
    // locks through NoteDropped).
    std::uint64_t Dropped() const { return dropped_.load(); }
    void NoteDropped() { dropped_.fetch_add(1); }
    // Microseconds since the stand-in was loaded.
    static std::int64_t Now();
    static void MarkLoad();
    // The processor's time-stamp counter, for the callback flood: a read
    // costs a few nanoseconds where the performance counter is a call into
    // the system (under Wine a tenth of a microsecond), which every callback
    // would pay twice. Its rate is measured against the performance counter
    // as the stand-in runs; until then (the first 20 ms) StampRateKnown is
    // false and the callers take Now instead.
    static std::int64_t Stamp();
    static bool StampRateKnown();
    static std::int64_t StampToUs(std::int64_t stamps);
    // A stamp as microseconds since the load.
    static std::int64_t StampTime(std::int64_t stamp);
    // Now from the stamp counter, unless its rate is not known yet or is
    // due to be measured again (the time since the load has doubled since).
    static std::int64_t NowCheaply();

private:
    class Hold;

    void WriteLocked(std::string_view lines, bool ofPosted = false);
    void WritePostedLinesLocked();
    void WriteWithPostedLocked(std::string_view lines);
    bool OpenPart();
    bool OpenNextPart();
    void KeepFolderInBounds();
    // False (and recording stopped, with a spy-error) when the disk is
    // nearly full.
    bool DiskLeavesRoom();
    bool LockAtProcessEnd();
    bool TakeOverFromEndedHolder();
    // What the holder does, for a thread that finds it ended.
    void Mark(HeldFor held);

    SpinLock lock_;
    std::atomic<DWORD> holder_{0};
    std::atomic<HeldFor> held_for_{HeldFor::Nothing};
    InterruptedWrite writing_;
    // False once a holder was ended while changing the waiting lines.
    bool posted_sound_ = true;
    OwnedHandle file_;
    OwnedHandle first_; // the first part, once a later one is written
    std::wstring folder_;
    std::string base_;
    unsigned long pid_ = 0;
    int part_ = 0;
    std::uint64_t bytes_ = 0;
    bool recording_ = false;
    // Kept between writes, so that posting and writing allocate only while
    // the lines grow.
    std::string posted_lines_;
    std::atomic<bool> posted_{false};
    std::atomic<std::uint64_t> dropped_{0};
    // Set when the process's end found the lock held for good: every later
    // line is dropped at once, not after waiting again.
    std::atomic<bool> end_gave_up_{false};
};
