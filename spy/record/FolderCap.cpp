#include "spy/record/FolderCap.h"

#include <algorithm>

#include "spy/record/TraceName.h"

std::vector<std::string> TracesToRemove(std::vector<TraceFileInfo> files, std::uint64_t capBytes,
                                        unsigned long ownPid) {
    std::uint64_t total = 0;
    for (const TraceFileInfo& file : files) {
        total += file.bytes;
    }
    std::stable_sort(
        files.begin(), files.end(),
        [](const TraceFileInfo& a, const TraceFileInfo& b) { return a.written < b.written; });
    std::vector<std::string> removed;
    for (const TraceFileInfo& file : files) {
        if (total <= capBytes) {
            break;
        }
        // Not a trace: not ours to remove. Our own process's: still written.
        const unsigned long pid = TraceProcessId(file.name);
        if (pid == 0 || pid == ownPid) {
            continue;
        }
        removed.push_back(file.name);
        total -= file.bytes;
    }
    return removed;
}
