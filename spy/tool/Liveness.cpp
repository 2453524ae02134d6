#include "spy/tool/Liveness.h"

#include <windows.h>

#include <cstdint>

#include "helpers/OwnedHandle.h"

namespace {

// 1970-01-01 in the system's 100 ns units since 1601-01-01.
constexpr long long kUnixEpochTicks = 116444736000000000LL;

long long Ticks(const FILETIME& time) {
    return static_cast<long long>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime);
}

} // namespace

TraceLife LifeOf(const TraceHeader& header) {
    TraceLife life;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    life.nowUnixUs = (Ticks(now) - kUnixEpochTicks) / 10;
    if (!header.created || header.pid <= 0 || header.pid > static_cast<long long>(UINT32_MAX)) {
        return life;
    }
    const DWORD pid = static_cast<DWORD>(header.pid);
    // The right to wait tells a process that ended, whose object a handle
    // elsewhere keeps, from one that runs; another account's process may
    // grant the query alone, and then its exit code says it.
    bool canWait = true;
    OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process) {
        canWait = false;
        process = OwnedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    }
    if (!process) {
        return life; // gone, or not to be asked: judged as ended
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.Get(), &created, &exited, &kernel, &user) ||
        Ticks(created) != *header.created) {
        return life; // the pid is another process's now
    }
    if (canWait) {
        life.running = WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
    } else {
        DWORD code = 0;
        life.running = GetExitCodeProcess(process.Get(), &code) && code == STILL_ACTIVE;
    }
    return life;
}
