/*
 * Removes trace files oldest first until the folder fits a byte cap, skipping files that are not
 * traces and those named in keep, and judges whether the disk is too full to record on. Removal
 * goes through the caller's callback, so a refused removal keeps its bytes counted and the loop
 * moves on.
 */
#include "spy/record/FolderCap.h"

#include <algorithm>

#include "spy/record/TraceName.h"

std::uint64_t KeepWithinCap(std::vector<TraceFileInfo> files, std::uint64_t capBytes,
                            const std::vector<std::string>& keep,
                            const std::function<bool(const std::string&)>& remove) {
    std::uint64_t total = 0;
    for (const TraceFileInfo& file : files) {
        total += file.bytes;
    }
    // A stable sort keeps files with equal write times in the order given.
    std::stable_sort(
        files.begin(), files.end(),
        [](const TraceFileInfo& a, const TraceFileInfo& b) { return a.written < b.written; });
    for (const TraceFileInfo& file : files) {
        if (total <= capBytes) {
            break;
        }
        // Not a trace: not ours to remove.
        if (TraceProcessId(file.name) == 0 ||
            std::find(keep.begin(), keep.end(), file.name) != keep.end()) {
            continue;
        }
        if (remove(file.name)) {
            total -= file.bytes;
        }
    }
    return total;
}

bool DiskNearlyFull(std::uint64_t freeBytes, std::uint64_t totalBytes) {
    constexpr std::uint64_t kLeastFree = 256ull << 20;
    // The 256 MiB floor governs below a 5 GiB disk; a 1 TiB disk needs about 51 GiB free.
    return freeBytes < kLeastFree || freeBytes < totalBytes / 20;
}
