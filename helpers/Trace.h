#pragma once
// Portable: no Windows header may be included here.
// The call trace: one row per crossing of the driver boundary, the bounded
// ring rows are kept in, the recorder every thread writes to, and the text a
// technician reads (cells, argument forms, tab-separated export).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Lock.h"

enum class TraceKind : std::uint8_t { Load, LookUp, Call, Fault, Discarded, Unload, Callback };

struct TraceRow {
    std::int64_t timeNs = 0;      // since the recorder's start
    std::int64_t durationNs = -1; // negative: not timed
    std::uint32_t thread = 0;
    bool foreignThread = false; // arrived on a thread other than the UI thread
    TraceKind kind = TraceKind::Call;
    std::string exportName;
    std::string arguments;
    std::string result;
};

// The last `capacity` rows, oldest first; older ones are dropped and counted.
class TraceRing {
public:
    explicit TraceRing(std::size_t capacity);

    void Push(TraceRow row);
    std::size_t Size() const { return rows_.size(); }
    std::size_t Capacity() const { return capacity_; }
    std::uint64_t Dropped() const { return dropped_; }
    void AddDropped(std::uint64_t count) { dropped_ += count; }
    // 0 is the oldest row kept.
    TraceRow& operator[](std::size_t index);
    const TraceRow& operator[](std::size_t index) const {
        return const_cast<TraceRing&>(*this)[index];
    }
    // Forgets rows and count; the storage stays for reuse.
    void Clear();
    void Swap(TraceRing& other) noexcept;

private:
    std::vector<TraceRow> rows_;
    std::size_t capacity_;
    std::size_t head_ = 0; // the oldest row once the ring is full
    std::uint64_t dropped_ = 0;
};

inline constexpr std::size_t kTraceCapacity = 100000;

// Any thread records; one thread (the UI thread) takes the rows. Recording
// holds the lock only to move a finished row into place, and taking holds it
// only to swap two rings, so no recording thread ever waits for the taker's
// work. What is not taken yet stays bounded: the oldest rows are dropped and
// counted, and the count travels with the rows.
class TraceRecorder {
public:
    explicit TraceRecorder(std::size_t capacity = kTraceCapacity);

    void Record(TraceRow row);
    // Moves the rows recorded since the last take into view. Only one thread
    // may take (and clear).
    void TakeInto(TraceRing& view);
    // Forgets what has not been taken.
    void Clear();

private:
    ShortLock lock_;
    TraceRing pending_;
    TraceRing taken_; // the taker's: outside the lock
};

// The column titles, also the header of the tab-separated export.
inline constexpr std::size_t kTraceColumns = 7;
const std::array<const char*, kTraceColumns>& TraceColumnTitles();
const char* TraceKindName(TraceKind kind);

// One row as the window and the export show it (UTF-8): time since start and
// duration in milliseconds with three decimals and the given separator.
std::array<std::string, kTraceColumns> TraceCells(const TraceRow& row, char decimalSeparator);

// The header row, then one line per row, tab-separated, CRLF line ends. A tab
// or line break inside a cell is written as \t, \r, \n.
std::string TraceTsvHeader();
void AppendTraceTsvLine(std::string& out, const TraceRow& row, char decimalSeparator);

// Ten-thousandths as the integer passed and the value it stands for:
// 1000000 -> "1000000 (100,0000)".
std::string TraceAmount(std::int64_t amount, char decimalSeparator);

// A UTF-16 text quoted, with its length in code units: "ab\0c" (4). Zeros,
// quotes, backslashes and control characters are escaped, and so is every
// character that `shown` (if given) says the console cannot display, as \uXXXX
// (\UXXXXXXXX beyond the basic plane); a lone surrogate always is.
//
// Only the first `limit` code units are shown, then `...` after the closing
// quote; the length stays the whole text's. A money report can be megabytes,
// and a ring of rows that each kept one whole would not stay bounded.
using TraceShownFn = bool (*)(char32_t);
inline constexpr std::size_t kTraceQuoteLimit = 4096;
std::string TraceQuoted(std::u16string_view text, TraceShownFn shown = nullptr,
                        std::size_t limit = kTraceQuoteLimit);
// A private text: only its length, "***" (3).
std::string TraceMasked(std::size_t length);
