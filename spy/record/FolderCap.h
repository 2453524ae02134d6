#pragma once
// Portable: no Windows header may be included here.
// Which traces go when the folder holds more than its cap: the oldest
// first, the writing process's own older parts among them, never a part it
// must keep; and when the disk is too full to go on recording at all.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TraceFileInfo {
    std::string name; // file name, as TraceName forms it
    std::uint64_t bytes = 0;
    std::uint64_t written = 0; // last write, any monotonic unit
};

inline constexpr std::uint64_t kFolderCapBytes = 1ull << 30;
inline constexpr std::uint64_t kPartBytes = 64ull << 20;

// Removes the oldest traces' files through remove (which says whether it
// could) until the rest fits in capBytes, as far as removing traces can
// make it fit: every trace's file but those in keep (the first part of the
// writer's own trace, which holds its header, and the part it writes).
// Files that are no trace's are counted, never removed; one remove refuses
// (another process still writes it) stays counted, and the next goes.
// Returns the bytes left.
std::uint64_t KeepWithinCap(std::vector<TraceFileInfo> files, std::uint64_t capBytes,
                            const std::vector<std::string>& keep,
                            const std::function<bool(const std::string&)>& remove);

// Whether the disk holding the traces is too full to record on: less than
// 256 MiB or 5 % of it free. The POS program's own journal needs the rest.
bool DiskNearlyFull(std::uint64_t freeBytes, std::uint64_t totalBytes);
