#pragma once
// Portable: no Windows header may be included here.
// Which traces go when the folder holds more than its cap: the oldest first,
// never one of the process that is writing.
#include <cstdint>
#include <string>
#include <vector>

struct TraceFileInfo {
    std::string name; // file name, as TraceName forms it
    std::uint64_t bytes = 0;
    std::uint64_t written = 0; // last write, any monotonic unit
};

inline constexpr std::uint64_t kFolderCapBytes = 1ull << 30;
inline constexpr std::uint64_t kPartBytes = 64ull << 20;

// The names to remove, oldest first, so that the rest fits in capBytes
// (as far as removing others' traces can make it fit).
std::vector<std::string> TracesToRemove(std::vector<TraceFileInfo> files, std::uint64_t capBytes,
                                        unsigned long ownPid);
