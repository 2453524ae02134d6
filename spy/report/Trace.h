#pragma once
// Portable: no Windows header may be included here.
// A DrvSpy trace (spy/TraceFormat.md) read into its events. A trace of weeks
// runs to hundreds of MiB, and the 32-bit DrvSpy has to hold it: per event
// only what the checks and the listing need is kept, the members every event
// has inline and those of a few kinds beside the events; texts are kept once
// however often they occur. The lines themselves are read again from the
// trace's files when they are shown around a finding.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr long long kTraceFormatVersion = 1;
// A part ends at 64 MiB; at that the 1 GiB folder cap holds fewer than this.
inline constexpr std::size_t kMaxTraceParts = 64;

enum class EventKind : std::uint8_t {
    Header,
    Vendor,
    VendorMissing,
    Call,
    Return,
    Fault,
    Callbacks,
    CallbackFault,
    Watch,
    Released,
    ReleasedCallbackString,
    Load,
    Free,
    Unload,
    End,
    Finding,
    SpyError,
    Next,
    Continued,
    WatchGap,   // a module whose releases could not be watched
    HostUnload, // the host's own FreeLibrary of the stand-in
    Dropped,    // records lost at the process's end
};

// A list that grows a block at a time: no element moves and no block larger
// than a few hundred KiB is needed, which a 32-bit process's address space
// still has when it is full of the trace.
template <class T> class Blocks {
public:
    static constexpr std::size_t kBlock = 4096;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    const T& back() const { return (*this)[size_ - 1]; }
    const T& front() const { return (*this)[0]; }

    void push_back(T value) {
        if (size_ % kBlock == 0) {
            blocks_.emplace_back();
            blocks_.back().reserve(kBlock);
        }
        blocks_.back().push_back(std::move(value));
        ++size_;
    }

    // Drops the elements from size on (what a part that proved no part
    // of the trace had added).
    void truncate(std::size_t size) {
        while (size_ > size) {
            blocks_.back().pop_back();
            if (blocks_.back().empty()) {
                blocks_.pop_back();
            }
            --size_;
        }
    }

    class const_iterator {
    public:
        const_iterator(const Blocks* blocks, std::size_t at) : blocks_(blocks), at_(at) {}
        const T& operator*() const { return (*blocks_)[at_]; }
        const T* operator->() const { return &(*blocks_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

    private:
        const Blocks* blocks_;
        std::size_t at_;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

private:
    std::vector<std::vector<T>> blocks_;
    std::size_t size_ = 0;
};

inline constexpr std::uint32_t kNoDetail = UINT32_MAX;

// A text every event of a kind may have (a function's name, an apartment),
// as one pointer into the trace's pool: half a view's room.
class Word {
public:
    Word() = default;
    explicit Word(const std::string* text) : text_(text) {}
    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    operator std::string_view() const { return view(); }
    bool empty() const { return view().empty(); }
    friend bool operator==(const Word& word, std::string_view text) { return word.view() == text; }
    friend std::ostream& operator<<(std::ostream& out, const Word& word) {
        return out << word.view();
    }

private:
    const std::string* text_ = nullptr;
};

// The members every event may have. The texts point into the trace's pool.
struct TraceEvent {
    long long t = 0; // microseconds since the stand-in's load
    long long seq = -1;
    long long tid = 0;
    long long us = 0;                             // return: the call's duration
    Word fn;                                      // call, return, fault
    Word apartment;                               // call
    std::uint32_t part = 1;                       // which part of the trace, from 1
    std::uint32_t line = 0;                       // its line in that part, from 1
    std::uint32_t lineOffset = 0, lineLength = 0; // of that line in the part's text
    std::uint32_t detail = kNoDetail;             // its members in the trace's table of its kind
    EventKind kind = EventKind::Load;
};

// A call's arguments that are judged.
struct CallArgs {
    std::optional<long long> amount;
    std::string_view amountText;
    std::string_view trailing; // 16 hex digits
    std::string_view outValue; // the out-variable's value when passed
};

// A string the driver handed out through an out-variable.
struct ReceivedString {
    std::string_view ptr; // "0x0" for a null string
    bool proper = false;
    bool cut = false;
    long long length = -1;    // characters, from the length prefix
    std::string_view text;    // as written: printable, possibly cut
    std::string_view problem; // why it is not proper
    // The call that returned the same pointer before and whose release the
    // stand-in had not seen when this one returned; -1 when none.
    long long heldBy = -1;
};

struct FpuChange {
    unsigned x87Before = 0, x87After = 0, mxcsrBefore = 0, mxcsrAfter = 0;
};

// What a return brings beyond its duration.
struct ReturnValues {
    std::optional<long long> result;
    std::optional<ReceivedString> string;
    std::optional<FpuChange> fpu;
};

// fault, callback-fault
struct FaultPlace {
    std::string_view code, name, module, offset;
};

// callbacks (the record library's CallbackTally forms these lines)
struct CallbackCounts {
    long long count = 0, maxHostUs = 0, totalHostUs = 0, afterFree = 0, improper = 0;
    std::string_view first, last;
};

// released; released-callback-string has its one ptr
struct ReleasedPtrs {
    long long count = 0;
    std::vector<std::string_view> ptrs;
};

// unload, end, host-unload (freed), dropped (dropped: its count)
struct LibraryEnd {
    bool freed = false, loaded = false;
    long long calls = 0;
    std::optional<long long> unreleased;
    long long dropped = 0; // records the stand-in could not write
};

// watch (releases, order, text: why), watch-gap (check: the module, text:
// why), finding (check, verdict, text: reason), spy-error, vendor-missing and
// vendor (text), next and continued (text: the other part's file name)
struct Remark {
    bool releases = false;
    bool order = false; // the stand-in itself decided which came first, release or reuse
    std::string_view check, verdict, text;
};

// The vendor's driver as the stand-in found it at the first export call.
struct VendorFacts {
    std::string path, sha256, fileVersion, productVersion;
    long long size = -1, bits = 0;
};

// A line passed over: no JSON object, an event whose members are of the
// wrong type, a line far longer than any the stand-in writes; or a mark at
// the file's start that the stand-in never writes (the line is read).
struct DamagedLine {
    std::uint32_t part = 1, line = 0;
    std::size_t before = 0; // how many events were read before it
    std::string why;
};

struct TraceHeader {
    std::string program; // the host's full path
    long long pid = 0;
    std::string start; // "2026-12-17T09:00:00Z"
    long long bits = 0;
    std::string system;
    char decimal = '.';
    std::string spy;
    // The process's creation time (100 ns since 1601, UTC): with pid it
    // names the process that writes the trace. Absent from older traces.
    std::optional<long long> created;
};

// Each different text of a trace, once; copies of a trace share it.
class TextPool;

// length bytes at offset of a part again (part: its file name as read, empty
// for the first), or fewer when they can no longer be read.
using ReadAgain =
    std::function<std::string(const std::string& part, std::size_t offset, std::size_t length)>;

struct Trace {
    TraceHeader header;
    Blocks<TraceEvent> events; // in the order of the file(s)
    bool cutOff = false;       // the last part's last line had no CR LF
    std::optional<VendorFacts> vendor;
    // The first lines passed over, and how many there were in all.
    std::vector<DamagedLine> damaged;
    std::size_t damagedCount = 0;

    // The tables of TraceEvent::detail, one per kind of members.
    Blocks<CallArgs> args;
    Blocks<ReturnValues> values;
    Blocks<FaultPlace> faults;
    Blocks<CallbackCounts> tallies;
    Blocks<ReleasedPtrs> released;
    Blocks<LibraryEnd> ends;
    Blocks<Remark> remarks;

    // An event's members of its kind; empty ones when it has none.
    const CallArgs& ArgsOf(const TraceEvent& call) const;
    const ReturnValues& ValuesOf(const TraceEvent& ret) const;
    const FaultPlace& FaultOf(const TraceEvent& fault) const;
    const CallbackCounts& TallyOf(const TraceEvent& callbacks) const;
    const ReleasedPtrs& ReleasedOf(const TraceEvent& released) const;
    const LibraryEnd& EndOf(const TraceEvent& end) const;
    const Remark& RemarkOf(const TraceEvent& event) const;

    // The file names of the parts read (the first's empty), for readAgain.
    std::vector<std::string> partNames;
    // With it the parts' texts are read again for the lines shown; without
    // it (a text handed in whole) each part's text is kept in parts.
    ReadAgain readAgain;
    std::vector<std::string> parts;
    std::shared_ptr<TextPool> pool;
};

struct TraceReading {
    bool ok = false;
    std::string error; // why it is not a trace (or a newer format), for the one line on stderr
    bool outOfMemory = false; // error: the trace is a trace too large for this process
};

// Adds one part (the whole file's bytes) to trace: the first part must carry
// the header, a later one must number itself as the next. A line that is no
// JSON object, or an event of a known name whose members are of the wrong
// type, makes it no trace; unknown events and members are passed over. The
// text is kept only when the trace has no readAgain. name: the part's file
// name as the trace named it (empty for the first part).
TraceReading AppendTracePart(Trace& trace, std::string text, const std::string& name = {});

// The file name the last part says the trace continues in (its "next"
// line), when that is a plain file name of a trace; else empty.
std::string NextPartName(const Trace& trace);

// Where the bytes of a trace come from: the tool reads the files, a test
// holds texts. The reader opens nothing itself.
class TraceSource {
public:
    virtual ~TraceSource() = default;
    // Hands take the bytes of the first part (name empty) or of the part a
    // trace continues in, by the plain file name NextPartName gave, a piece
    // at a time in their order; false and why when it cannot be read.
    virtual bool ReadPart(const std::string& name,
                          const std::function<void(std::string_view bytes)>& take,
                          std::string& error) = 0;
    // See ReadAgain; source must outlive the trace's use.
    virtual std::string ReadPartAgain(const std::string& name, std::size_t offset,
                                      std::size_t length) = 0;
};

// The trace's first part and the parts it continues in, up to
// kMaxTraceParts: a later part that is missing or no part of it ends the
// trace there (the notes say where it continued). No part is held whole:
// the lines are read as their bytes come. Running out of memory
// anywhere in it gives outOfMemory, never "not a trace".
TraceReading ReadTrace(TraceSource& source, Trace& trace);

// The one line said when a trace does not fit in the memory of a process of
// bits (32 or 64): the 32-bit DrvSpy names the 64-bit one.
std::string TooLargeToRead(int bits);

// The text of an event's line, without its line end.
std::string LineOf(const Trace& trace, const TraceEvent& event);
