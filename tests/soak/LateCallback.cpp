// The deposit callback arriving while the window closes and long after it is
// gone, from a driver thread that outlives PelvarFree: no crash, no notice
// left for a window that no longer exists, no string freed that the driver
// still owns, and memory and handles flat while it goes on.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SoakSupport.h"
#include "helpers/u_Helpers.h"

namespace {

using namespace soak;

// Late calls counted after the window is gone; 32-bit Wine runs under qemu
// emulation here, so fewer there.
constexpr long long kLateCalls = sizeof(void*) == 8 ? 200000 : 50000;

using FreeFn = void(WINAPI*)(BSTR);
FreeFn gFree;
std::atomic<long long> gConsoleFrees{0};

void WINAPI CountedFree(BSTR text) {
    ++gConsoleFrees;
    gFree(text);
}

template <class Fn> Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <class Pred> bool WaitUntil(Pred pred, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        HandlePendingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(LateCallback, DuringCloseAndAfterTheWindowIsGone) {
    Console console(GetExeFolderW() + L"late\\");
    TForm1& form = console.Form();
    HMODULE driver = form.DriverHandle.Get();
    ASSERT_TRUE(driver);
    auto calls = Export<long long(__stdcall*)()>(driver, "LateCalls");
    auto stop = Export<void(__stdcall*)()>(driver, "LateStop");
    auto freed = Export<BOOL(__stdcall*)()>(driver, "LateFreed");
    ASSERT_TRUE(calls && stop && freed);

    // While the window is open the thread's texts reach the label.
    EXPECT_TRUE(
        WaitUntil([&] { return Text(form.la_Deposited).rfind("Deposited amount: ", 0) == 0; },
                  std::chrono::seconds(10)))
        << Text(form.la_Deposited);

    console.Close();
    EXPECT_TRUE(freed()) << "PelvarFree's own callback call did not return";

    // From here on the console holds no string of its own: any free it makes
    // would be of a string the driver lent it.
    gFree = reinterpret_cast<FreeFn>(ExportAddress(L"oleaut32.dll", "SysFreeString"));
    const ImportHook hook(reinterpret_cast<void*>(gFree), reinterpret_cast<void*>(&CountedFree));
    const long long atClose = calls();
    const Resources before = Measure();
    ASSERT_TRUE(
        WaitUntil([&] { return calls() >= atClose + kLateCalls; }, std::chrono::seconds(60)))
        << calls() - atClose << " late calls";
    const Resources after = Measure();
    stop();

    EXPECT_EQ(gConsoleFrees.load(), 0);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_APP + 1, WM_APP + 1, PM_REMOVE))
        << "a deposit notice was queued after the window was gone";
    SCOPED_TRACE("before: " + Describe(before));
    SCOPED_TRACE("after: " + Describe(after));
    EXPECT_LE(after.handles, before.handles + 2);
    EXPECT_LE(after.heapBlocks, before.heapBlocks + 16);
    EXPECT_LE(after.privateBytes, before.privateBytes + 256 * 1024);
}

} // namespace
