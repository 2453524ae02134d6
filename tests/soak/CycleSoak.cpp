// Ten thousand full command cycles against the counting driver: log in, new
// sale (with a deposit from the driver's thread), payment with its listing,
// change, log out, and a restart every hundred cycles. Every OLE string that
// crosses the boundary is accounted for, and the process's resources must be
// as flat at the end as after the first tenth.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "SoakSupport.h"
#include "helpers/Ansi.h"
#include "helpers/u_Helpers.h"

namespace {

using namespace soak;

// 32-bit Wine runs under qemu emulation on this project's machines, a cycle
// three times slower and more: the 32-bit build runs a tenth of the cycles.
constexpr int kCycles = sizeof(void*) == 8 ? 10000 : 1000;
constexpr int kRestartEvery = 100;
constexpr int kFirstCheckpoint = kCycles / 10;

// The restart's pause is half a second of real time, which a hundred
// restarts would spend idle. The console's clock runs this much faster here;
// the pause itself is covered by the handler tests.
constexpr DWORD kClockSpeed = 50;

enum CountingEvent : int { kHandedOut = 0, kLent = 1, kReturned = 2, kReceived = 3 };
struct CountingTotals {
    long long allocated = 0;
    long long handedOut = 0;
    long long freed = 0;
    long long received = 0;
};
using ObserveFn = void(__stdcall*)(void(__stdcall*)(int, BSTR),
                                   void(__stdcall*)(const CountingTotals*));

// Every OLE string the console allocated or was handed, until it frees it.
struct Ledger {
    std::mutex lock;
    std::unordered_set<BSTR> consoleLive;
    std::unordered_set<BSTR> handedOut;
    std::unordered_set<BSTR> lent;
    long long consoleAllocated = 0;
    long long consoleFreed = 0;
    long long handedOutSeen = 0;
    long long handedOutFreed = 0;
    long long lentFreed = 0;    // the driver's own callback argument: never ours
    long long unknownFreed = 0; // neither ours nor handed to us
    long long received = 0;
    long long receivedNotLive = 0; // passed to the driver but not a live string of ours
    CountingTotals driver;         // what the driver counted, summed over its loads
};
Ledger gLedger;

using AllocLenFn = BSTR(WINAPI*)(const OLECHAR*, UINT);
using AllocFn = BSTR(WINAPI*)(const OLECHAR*);
using FreeFn = void(WINAPI*)(BSTR);
using TickFn = DWORD(WINAPI*)();
using MsgWaitFn = DWORD(WINAPI*)(DWORD, const HANDLE*, DWORD, DWORD, DWORD);
AllocLenFn gAllocLen;
AllocFn gAlloc;
FreeFn gFree;
TickFn gTick;
MsgWaitFn gMsgWait;

void Allocated(BSTR text) {
    if (text) {
        std::lock_guard<std::mutex> guard(gLedger.lock);
        gLedger.consoleLive.insert(text);
        ++gLedger.consoleAllocated;
    }
}

BSTR WINAPI CountedAllocLen(const OLECHAR* text, UINT length) {
    BSTR result = gAllocLen(text, length);
    Allocated(result);
    return result;
}

BSTR WINAPI CountedAlloc(const OLECHAR* text) {
    BSTR result = gAlloc(text);
    Allocated(result);
    return result;
}

void WINAPI CountedFree(BSTR text) {
    if (text) {
        std::lock_guard<std::mutex> guard(gLedger.lock);
        if (gLedger.handedOut.erase(text)) {
            ++gLedger.handedOutFreed;
        } else if (gLedger.consoleLive.erase(text)) {
            ++gLedger.consoleFreed;
        } else if (gLedger.lent.count(text)) {
            // Freeing it would corrupt the heap when the driver frees it.
            ++gLedger.lentFreed;
            return;
        } else {
            ++gLedger.unknownFreed;
        }
    }
    gFree(text);
}

void __stdcall Observe(int event, BSTR text) {
    std::lock_guard<std::mutex> guard(gLedger.lock);
    switch (event) {
    case kHandedOut:
        gLedger.handedOut.insert(text);
        ++gLedger.handedOutSeen;
        break;
    case kLent:
        gLedger.lent.insert(text);
        break;
    case kReturned:
        gLedger.lent.erase(text);
        break;
    case kReceived:
        ++gLedger.received;
        if (!gLedger.consoleLive.count(text)) {
            ++gLedger.receivedNotLive;
        }
        break;
    default:
        break;
    }
}

// The driver's own count, when PelvarFree is called.
void __stdcall AddTotals(const CountingTotals* totals) {
    std::lock_guard<std::mutex> guard(gLedger.lock);
    gLedger.driver.allocated += totals->allocated;
    gLedger.driver.handedOut += totals->handedOut;
    gLedger.driver.freed += totals->freed;
    gLedger.driver.received += totals->received;
}

DWORD WINAPI FastTickCount() {
    static const DWORD start = gTick();
    return start + (gTick() - start) * kClockSpeed;
}

DWORD WINAPI FastMsgWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                         DWORD flags) {
    if (milliseconds != INFINITE) {
        milliseconds = (milliseconds + kClockSpeed - 1) / kClockSpeed;
    }
    return gMsgWait(count, handles, milliseconds, wakeMask, flags);
}

template <class Fn> Fn Resolve(const wchar_t* module, const char* name) {
    return reinterpret_cast<Fn>(ExportAddress(module, name));
}

template <class Fn> Fn DriverExport(TForm1& form, const char* name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(form.DriverHandle.Get(), name)));
}

TEST(Soak, FullCommandCyclesLeakNoStringAndNoResource) {
    gAllocLen = Resolve<AllocLenFn>(L"oleaut32.dll", "SysAllocStringLen");
    gAlloc = Resolve<AllocFn>(L"oleaut32.dll", "SysAllocString");
    gFree = Resolve<FreeFn>(L"oleaut32.dll", "SysFreeString");
    gTick = Resolve<TickFn>(L"kernel32.dll", "GetTickCount");
    gMsgWait = Resolve<MsgWaitFn>(L"user32.dll", "MsgWaitForMultipleObjectsEx");
    const ImportHook allocLen(reinterpret_cast<void*>(gAllocLen),
                              reinterpret_cast<void*>(&CountedAllocLen));
    const ImportHook alloc(reinterpret_cast<void*>(gAlloc), reinterpret_cast<void*>(&CountedAlloc));
    const ImportHook free(reinterpret_cast<void*>(gFree), reinterpret_cast<void*>(&CountedFree));
    const ImportHook tick(reinterpret_cast<void*>(gTick), reinterpret_cast<void*>(&FastTickCount));
    const ImportHook wait(reinterpret_cast<void*>(gMsgWait), reinterpret_cast<void*>(&FastMsgWait));
    ASSERT_GT(allocLen.Slots(), 0);
    ASSERT_GT(free.Slots(), 0);
    ASSERT_GT(tick.Slots(), 0);
    ASSERT_GT(wait.Slots(), 0);

    Resources first, last;
    {
        Console console(GetExeFolderW() + L"counting\\");
        TForm1& form = console.Form();
        ASSERT_TRUE(form.DriverHandle);
        DriverExport<ObserveFn>(form, "CountingObserve")(&Observe, &AddTotals);
        const std::string separator(1, form.DecimalSeparator());
        SetWindowTextA(form.ed_Belopp, ("12" + separator + "5").c_str());
        const std::string listing =
            "\r\n0" + separator + "5 12st OK\r\n1 3st " + Utf8ToAnsi("Låg") + "\r\n20kr 40st Full";

        int sale = 0; // since the driver was last loaded
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            console.Click(&TForm1::Button8Click);
            console.Click(&TForm1::Button10Click);
            const std::string expectedDeposit =
                "Deposited amount: " + std::to_string(++sale) + ",00";
            HandlePendingMessages();
            const std::string deposited = Text(form.la_Deposited);
            console.Click(&TForm1::Button1Click);
            const std::string memo = Text(form.Memo1);
            SetWindowTextA(form.Memo1, "");
            console.Click(&TForm1::Button2Click);
            console.Click(&TForm1::Button9Click);
            if (cycle % kRestartEvery == 0) {
                console.Click(&TForm1::Button3Click);
                ASSERT_TRUE(form.DriverHandle) << "cycle " << cycle;
                DriverExport<ObserveFn>(form, "CountingObserve")(&Observe, &AddTotals);
                sale = 0;
            }
            ASSERT_EQ(deposited, expectedDeposit) << "cycle " << cycle;
            ASSERT_EQ(memo, listing) << "cycle " << cycle;
            ASSERT_TRUE(console.errors.empty()) << "cycle " << cycle << ": " << console.errors[0];
            if (cycle == kFirstCheckpoint) {
                first = Measure();
            }
        }
        last = Measure();
        EXPECT_EQ(Text(form.la_Status), "Stauts: Utloggad");
    }

    // Strings; the window's close gave the driver's last count.
    std::lock_guard<std::mutex> guard(gLedger.lock);
    const CountingTotals& totals = gLedger.driver;
    EXPECT_EQ(totals.allocated, totals.handedOut + totals.freed) << "the driver's own count";
    EXPECT_EQ(gLedger.handedOutSeen, totals.handedOut);
    EXPECT_EQ(gLedger.handedOutFreed, totals.handedOut) << "strings the driver handed out";
    EXPECT_TRUE(gLedger.handedOut.empty()) << gLedger.handedOut.size() << " never freed";
    EXPECT_EQ(gLedger.consoleFreed, gLedger.consoleAllocated) << "the console's own strings";
    EXPECT_TRUE(gLedger.consoleLive.empty()) << gLedger.consoleLive.size() << " never freed";
    EXPECT_EQ(gLedger.lentFreed, 0) << "callback arguments freed by the console";
    EXPECT_EQ(gLedger.unknownFreed, 0);
    EXPECT_EQ(totals.received, 2LL * kCycles);
    EXPECT_EQ(gLedger.received, totals.received);
    EXPECT_EQ(gLedger.receivedNotLive, 0) << "log-in texts that were not live strings";

    // Resources, between the two checkpoints (both right after a restart),
    // in the log for whoever looks into a failure or a trend.
    std::printf("cycle %d: %s\ncycle %d: %s\n", kFirstCheckpoint, Describe(first).c_str(), kCycles,
                Describe(last).c_str());
    EXPECT_LE(last.handles, first.handles + 4);
    EXPECT_LE(last.gdiObjects, first.gdiObjects + 2);
    EXPECT_LE(last.userObjects, first.userObjects + 2);
    EXPECT_EQ(last.windows, first.windows);
    EXPECT_LE(last.heapBlocks, first.heapBlocks + 64);
    EXPECT_LE(last.privateBytes, first.privateBytes + 1024 * 1024);
    if (sizeof(void*) == 8) {
        EXPECT_LE(last.pagefileBytes, first.pagefileBytes + 2 * 1024 * 1024);
    }
}

} // namespace
