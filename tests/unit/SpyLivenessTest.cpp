// Whether a trace's program runs now, as the system says it: the pid alone
// is not the process (a pid is reused), and an ended process whose object
// a handle still keeps is not running.
#include "spy/tool/Liveness.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "helpers/OwnedHandle.h"

namespace {

long long Ticks(const FILETIME& time) {
    return static_cast<long long>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime);
}

long long CreatedOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    EXPECT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
    return Ticks(created);
}

TEST(SpyLiveness, TheProcessIsItsPidAndItsCreationTime) {
    TraceHeader header;
    header.pid = GetCurrentProcessId();
    header.created = CreatedOf(GetCurrentProcess());
    const TraceLife life = LifeOf(header);
    EXPECT_TRUE(life.running);
    ASSERT_TRUE(life.nowUnixUs);
    const long long now = static_cast<long long>(std::time(nullptr)) * 1'000'000;
    EXPECT_LT(*life.nowUnixUs > now ? *life.nowUnixUs - now : now - *life.nowUnixUs, 5'000'000);

    header.created = *header.created + 1; // another process that had this pid
    EXPECT_FALSE(LifeOf(header).running);
    header.created.reset(); // an older stand-in's trace
    EXPECT_FALSE(LifeOf(header).running);
}

TEST(SpyLiveness, AnEndedProcessIsNotRunningWhileAHandleKeepsIt) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=None.None";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    OwnedHandle process(info.hProcess);
    OwnedHandle thread(info.hThread);
    ASSERT_EQ(WaitForSingleObject(process.Get(), 60'000), WAIT_OBJECT_0);
    TraceHeader header;
    header.pid = info.dwProcessId;
    header.created = CreatedOf(process.Get());
    EXPECT_FALSE(LifeOf(header).running);
}

} // namespace
