#include "spy/standin/TraceFile.h"

#include <intrin.h>

#include <mutex>
#include <vector>

#include "helpers/Ansi.h"
#include "spy/record/FolderCap.h"
#include "spy/record/JsonLine.h"
#include "spy/record/TraceName.h"

namespace {

LARGE_INTEGER g_loadCounter{};
LARGE_INTEGER g_frequency{};
std::int64_t g_loadStamp = 0;
// Stamps per millisecond, 0 until measured; measured again each time the
// time since the load has doubled, so ever more exactly.
std::atomic<std::int64_t> g_stampsPerMs{0};
std::atomic<std::int64_t> g_stampRateAtUs{0};
// Stamps since the load when the rate was last measured.
std::atomic<std::int64_t> g_stampsAtRate{0};
// The same as microseconds per stamp in 32.32 fixed point.
std::atomic<std::uint64_t> g_usPer2To32{0};
constexpr std::int64_t kFirstStampRateUs = 20000;
// How long the process's end waits for the trace's lock: a holder still
// being ended lets go within it, an ended one never.
constexpr DWORD kProcessEndWaitMs = 250;
constexpr std::uint64_t kDiskCheckBytes = 4ull << 20;

bool MakeFolders(const std::wstring& folder) {
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
        return (GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    if (GetLastError() != ERROR_PATH_NOT_FOUND) {
        return false;
    }
    const std::size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0 || !MakeFolders(folder.substr(0, slash))) {
        return false;
    }
    return CreateDirectoryW(folder.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool ThreadEnded(DWORD id) {
    const OwnedHandle thread(OpenThread(SYNCHRONIZE, FALSE, id));
    if (!thread) {
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    return WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0;
}

std::string FirstLine(int part) {
    return "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":" + std::to_string(part) + "}\r\n";
}

} // namespace

// The lock, and who holds it: the thread's id is what the process's end
// asks the system about.
// At the process's end it is only tried (see LockAtProcessEnd): a line that
// cannot have it is dropped and counted.
class TraceFile::Hold {
public:
    explicit Hold(TraceFile& trace) : trace_(trace) {
        if (ProcessEnding()) {
            held_ = trace_.LockAtProcessEnd();
            if (!held_) {
                trace_.NoteDropped();
            }
            return;
        }
        trace_.lock_.lock();
        trace_.holder_.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }
    // The lock taken already (tried, or taken over at the process's end).
    Hold(TraceFile& trace, std::adopt_lock_t) : trace_(trace) {
        trace_.holder_.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }
    ~Hold() {
        if (held_) {
            trace_.holder_.store(0, std::memory_order_relaxed);
            trace_.lock_.unlock();
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return held_; }

private:
    TraceFile& trace_;
    bool held_ = true;
};

bool TraceFile::ProcessEnding() {
    using ShutdownFn = BOOLEAN(NTAPI*)();
    static const auto shutdown = reinterpret_cast<ShutdownFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return shutdown && shutdown();
}

void TraceFile::Mark(HeldFor held) {
    // The holder is ended like a signal would stop it, between two
    // instructions: only the compiler's order needs keeping.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_for_.store(held, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void TraceFile::MarkLoad() {
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_loadCounter);
    g_loadStamp = Stamp();
}

std::int64_t TraceFile::Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t stamp = Stamp();
    const std::int64_t ticks = now.QuadPart - g_loadCounter.QuadPart;
    const std::int64_t f = g_frequency.QuadPart ? g_frequency.QuadPart : 1;
    const std::int64_t us = ticks / f * 1000000 + ticks % f * 1000000 / f;
    std::int64_t measuredAt = g_stampRateAtUs.load(std::memory_order_relaxed);
    if (us >= kFirstStampRateUs && us >= 2 * measuredAt &&
        g_stampRateAtUs.compare_exchange_strong(measuredAt, us)) {
        const auto perMs = static_cast<std::int64_t>(static_cast<double>(stamp - g_loadStamp) *
                                                     1000.0 / static_cast<double>(us));
        if (perMs > 0) {
            g_usPer2To32.store(static_cast<std::uint64_t>(4294967296000.0 / perMs),
                               std::memory_order_relaxed);
            g_stampsAtRate.store(stamp - g_loadStamp, std::memory_order_relaxed);
            g_stampsPerMs.store(perMs, std::memory_order_release);
        }
    }
    return us;
}

std::int64_t TraceFile::Stamp() {
    return static_cast<std::int64_t>(__rdtsc());
}

bool TraceFile::StampRateKnown() {
    return g_stampsPerMs.load(std::memory_order_acquire) > 0;
}

std::int64_t TraceFile::StampToUs(std::int64_t stamps) {
    if (stamps < 0) {
        return 0;
    }
#ifdef _WIN64
    // A multiply and a shift: two divisions would cost more than the rest
    // of a callback's own time.
    const std::uint64_t usPerStamp32 = g_usPer2To32.load(std::memory_order_relaxed);
    return static_cast<std::int64_t>((static_cast<unsigned __int128>(stamps) * usPerStamp32) >> 32);
#else
    const std::int64_t perMs = g_stampsPerMs.load(std::memory_order_relaxed);
    if (perMs <= 0) {
        return 0;
    }
    return stamps / perMs * 1000 + stamps % perMs * 1000 / perMs;
#endif
}

std::int64_t TraceFile::StampTime(std::int64_t stamp) {
    return StampToUs(stamp - g_loadStamp);
}

std::int64_t TraceFile::NowCheaply() {
    const std::int64_t measuredAt = g_stampsAtRate.load(std::memory_order_relaxed);
    const std::int64_t since = Stamp() - g_loadStamp;
    if (!StampRateKnown() || since >= 2 * measuredAt) {
        return Now();
    }
    return StampToUs(since);
}

bool TraceFile::Open(const std::wstring& folder, const std::string& program, unsigned long pid,
                     const SYSTEMTIME& startUtc) {
    Hold hold(*this);
    if (!hold || !MakeFolders(folder)) {
        return false;
    }
    folder_ = folder;
    pid_ = pid;
    const UtcTime start{startUtc.wYear, startUtc.wMonth,  startUtc.wDay,
                        startUtc.wHour, startUtc.wMinute, startUtc.wSecond};
    // A second load in the same second (the host reloads the driver) takes
    // the next free name; CREATE_NEW makes the choice race-free.
    for (int n = 1; n < 1000; ++n) {
        base_ = TraceBaseName(program, pid, start, n);
        const std::wstring path = folder_ + L"\\" + Utf8ToWide(TracePartName(base_, 1));
        file_ = OwnedHandle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file_) {
            break;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    if (!file_) {
        return false;
    }
    part_ = 1;
    bytes_ = 0;
    recording_ = true;
    KeepFolderInBounds();
    WriteLocked(FirstLine(1));
    DiskLeavesRoom();
    return recording_;
}

void TraceFile::KeepFolderInBounds() {
    std::vector<TraceFileInfo> files;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = folder_ + L"\\*.drvspy";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            files.push_back({WideToUtf8(found.cFileName),
                             (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow,
                             (std::uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) |
                                 found.ftLastWriteTime.dwLowDateTime});
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // The first part holds the header and the part being written is open:
    // both stay. Anything else goes only when nobody has it open, which an
    // open for deletion that shares nothing tells without a race.
    const std::vector<std::string> keep = {TracePartName(base_, 1), TracePartName(base_, part_)};
    KeepWithinCap(files, kFolderCapBytes, keep, [&](const std::string& name) {
        const std::wstring path = folder_ + L"\\" + Utf8ToWide(name);
        OwnedHandle file(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        return static_cast<bool>(file);
    });
}

bool TraceFile::DiskLeavesRoom() {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(folder_.c_str(), &available, &total, &free) ||
        !DiskNearlyFull(available.QuadPart, total.QuadPart)) {
        return true;
    }
    const std::string line =
        JsonLine("spy-error")
            .Number("t", Now())
            .String("what", "the disk holding the traces has only " +
                                std::to_string(available.QuadPart >> 20) +
                                " MiB free: recording stopped to leave it to the POS program")
            .Finish();
    DWORD written = 0;
    WriteFile(file_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    recording_ = false;
    return false;
}

bool TraceFile::OpenPart() {
    Mark(HeldFor::SwitchingPart);
    const bool opened = OpenNextPart();
    Mark(HeldFor::Nothing);
    return opened;
}

bool TraceFile::OpenNextPart() {
    const std::string name = TracePartName(base_, part_ + 1);
    const std::wstring path = folder_ + L"\\" + Utf8ToWide(name);
    OwnedHandle next(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!next) {
        return false;
    }
    const std::string from = TracePartName(base_, part_);
    const std::string last = JsonLine("next").Number("t", Now()).String("to", name).Finish();
    DWORD written = 0;
    WriteFile(file_.Get(), last.data(), static_cast<DWORD>(last.size()), &written, nullptr);
    // The first part stays open to the end: no other process's cap removes
    // the header of a trace still written.
    if (part_ == 1) {
        first_ = std::move(file_);
    }
    file_ = std::move(next);
    ++part_;
    bytes_ = 0;
    KeepFolderInBounds();
    if (!DiskLeavesRoom()) {
        return false;
    }
    const std::string first =
        FirstLine(part_) + JsonLine("continued").Number("t", Now()).String("from", from).Finish();
    if (!WriteFile(file_.Get(), first.data(), static_cast<DWORD>(first.size()), &written,
                   nullptr)) {
        return false;
    }
    bytes_ += written;
    return true;
}

void TraceFile::WriteLocked(std::string_view lines, bool ofPosted) {
    if (!recording_ || lines.empty()) {
        return;
    }
    // Room is kept for the "next" line that closes a part.
    constexpr std::uint64_t kReserve = 512;
    if (bytes_ + lines.size() + kReserve > kPartBytes && !OpenPart()) {
        recording_ = false;
        return;
    }
    writing_ = {bytes_, lines.size(), 0, ofPosted};
    Mark(HeldFor::Writing);
    DWORD written = 0;
    if (!WriteFile(file_.Get(), lines.data(), static_cast<DWORD>(lines.size()), &written,
                   nullptr) ||
        written != lines.size()) {
        // The disk is full or the file went away: the calls go on unrecorded.
        recording_ = false;
    } else {
        bytes_ += written;
        // The disk looked at again every few MiB: a query costs a call into
        // the system, the write already one.
        if (bytes_ / kDiskCheckBytes != (bytes_ - written) / kDiskCheckBytes) {
            DiskLeavesRoom();
        }
    }
    // Written waiting lines stay marked until they are cleared: a holder
    // ended in between must not leave them to be written twice.
    Mark(ofPosted ? HeldFor::ChangingPosted : HeldFor::Nothing);
}

void TraceFile::WritePostedLinesLocked() {
    WriteLocked(posted_lines_, true);
    Mark(HeldFor::ChangingPosted);
    posted_lines_.clear();
    posted_.store(false);
    Mark(HeldFor::Nothing);
}

void TraceFile::WriteWithPostedLocked(std::string_view lines) {
    if (!posted_sound_ || posted_lines_.empty()) {
        WriteLocked(lines);
        return;
    }
    // One write for both keeps the order of the file and costs the host no
    // more than its own line would.
    bool appended = false;
    Mark(HeldFor::ChangingPosted);
    try {
        posted_lines_.append(lines);
        appended = true;
    } catch (...) {
    }
    Mark(HeldFor::Nothing);
    WritePostedLinesLocked();
    if (!appended) {
        WriteLocked(lines);
    }
}

void TraceFile::Write(std::string_view lines) {
    Hold hold(*this);
    if (hold) {
        WriteWithPostedLocked(lines);
    }
}

void TraceFile::Post(std::string_view lines) {
    Hold hold(*this);
    if (!hold || !recording_ || !posted_sound_) {
        return;
    }
    bool appended = false;
    Mark(HeldFor::ChangingPosted);
    try {
        posted_lines_.append(lines);
        appended = true;
    } catch (...) {
    }
    Mark(HeldFor::Nothing);
    if (!appended) {
        // No room to wait in: written now instead.
        WriteWithPostedLocked(lines);
        return;
    }
    posted_.store(true);
}

void TraceFile::WritePosted() {
    Hold hold(*this);
    if (hold) {
        WriteWithPostedLocked({});
    }
}

void TraceFile::WritePostedIfFree() {
    if (!lock_.try_lock()) {
        return;
    }
    Hold hold(*this, std::adopt_lock);
    WriteWithPostedLocked({});
}

bool TraceFile::LockAtProcessEnd() {
    const DWORD self = GetCurrentThreadId();
    const ULONGLONG deadline = GetTickCount64() + kProcessEndWaitMs;
    for (;;) {
        if (end_gave_up_.load()) {
            if (!lock_.try_lock()) {
                return false;
            }
            holder_.store(self, std::memory_order_relaxed);
            return true;
        }
        if (lock_.try_lock()) {
            holder_.store(self, std::memory_order_relaxed);
            return true;
        }
        const DWORD holder = holder_.load(std::memory_order_relaxed);
        if (holder != 0 && holder != self && ThreadEnded(holder)) {
            // Nobody else runs from here on: the lock is ours for good.
            holder_.store(self, std::memory_order_relaxed);
            return TakeOverFromEndedHolder();
        }
        if (GetTickCount64() >= deadline) {
            end_gave_up_.store(true);
            return false;
        }
        Sleep(1);
    }
}

bool TraceFile::TakeOverFromEndedHolder() {
    const HeldFor held = held_for_.load(std::memory_order_relaxed);
    InterruptedWrite write = writing_;
    if (held == HeldFor::Writing) {
        LARGE_INTEGER at{};
        if (!SetFilePointerEx(file_.Get(), LARGE_INTEGER{}, &at, FILE_CURRENT)) {
            return false;
        }
        write.position = static_cast<std::uint64_t>(at.QuadPart);
    }
    const WriteRecovery recovery = RecoverAfterHolder(held, bytes_, write);
    if (!recovery.possible) {
        return false;
    }
    bytes_ = recovery.bytes;
    if (held == HeldFor::ChangingPosted) {
        posted_sound_ = false;
    } else if (!recovery.keepPosted) {
        posted_lines_.clear();
        posted_.store(false);
    }
    Mark(HeldFor::Nothing);
    return true;
}

void TraceFile::WriteAtProcessEnd(std::string_view lines) {
    if (!LockAtProcessEnd()) {
        NoteDropped();
        return;
    }
    Hold hold(*this, std::adopt_lock);
    WriteWithPostedLocked(lines);
}

void TraceFile::Stop(const std::string& why) {
    Hold hold(*this);
    if (!hold) {
        return;
    }
    WriteWithPostedLocked(JsonLine("spy-error").Number("t", Now()).String("what", why).Finish());
    recording_ = false;
}
