// Plays a POS program against MurroTolvane.dll in its own folder, a step of
// the command line at a time, and prints everything it sees: results, the
// out-strings (whether each pointer is the one the driver wrote into its
// text), callbacks (thread and text), faults, last-error and the
// floating-point state after every call. The same steps print the same with
// the vendor's driver itself and with the stand-in in front of it.
//
// Steps: sta | mta | callback | nocallback | login A B | logout | rebegin |
//   pay AMOUNT [TRAILING] | change | status | money | free | wait MS |
//   unload | load | exit | unguarded | keep | leak | cb-free | cb-slow MS |
//   cb-fault | cb-count | side STEP... go | join | status-many N |
//   status-threads N | loaded | device-load | device-status N |
//   device-at-exit | poll N | cycles N | exit-time | unwind
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Exports.h"
#include "driver/Guard.h"

namespace {

HMODULE g_driver = nullptr;
DWORD g_mainThread = 0;
bool g_guarded = true;
bool g_keep = false; // pass the out-variable still holding the last string
bool g_leak = false; // never release the received strings
BSTR g_lastStatus = nullptr;

// The callback's behaviour and what it saw; printed at the next step.
std::mutex g_seenLock;
std::vector<std::string> g_seen;
std::map<DWORD, int> g_threads;
std::uint64_t g_callbackCount = 0;
bool g_countOnly = false;
bool g_freeArgument = false;
DWORD g_slowMs = 0;
bool g_faultInCallback = false;

std::string Narrow(const wchar_t* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

// A fixture driver writes "@0x<its own address>" into its texts; it is shown
// as @self when it is the very string the host received, so that a copy
// would show.
std::string Shown(BSTR text) {
    if (!text) {
        return "(null)";
    }
    std::string shown = Narrow(text, SysStringLen(text));
    const std::size_t at = shown.find("@0x");
    if (at != std::string::npos) {
        const std::uintptr_t claimed = std::strtoull(shown.c_str() + at + 3, nullptr, 16);
        std::size_t end = at + 3;
        while (end < shown.size() && std::isxdigit(static_cast<unsigned char>(shown[end]))) {
            ++end;
        }
        shown.replace(at, end - at,
                      claimed == reinterpret_cast<std::uintptr_t>(text) ? "@self" : "@OTHER");
    }
    return shown;
}

std::string ThreadName() {
    const DWORD id = GetCurrentThreadId();
    if (id == g_mainThread) {
        return "caller";
    }
    auto [it, added] = g_threads.emplace(id, static_cast<int>(g_threads.size()) + 1);
    (void)added;
    return "other#" + std::to_string(it->second);
}

void __stdcall OnDeposit(BSTR amount) {
    const DWORD lastError = GetLastError();
    {
        std::lock_guard hold(g_seenLock);
        ++g_callbackCount;
        if (!g_countOnly) {
            g_seen.push_back("callback thread=" + ThreadName() + " text=" + Shown(amount) +
                             " lasterror=" + std::to_string(lastError));
        }
    }
    if (g_slowMs) {
        Sleep(g_slowMs);
    }
    if (g_freeArgument) {
        SysFreeString(amount); // wrong: the driver owns it
    }
    if (g_faultInCallback) {
        // Through a variable, so that no compiler makes a trap of it.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
}

void PrintSeen() {
    std::lock_guard hold(g_seenLock);
    for (const std::string& line : g_seen) {
        std::printf("  %s\n", line.c_str());
    }
    g_seen.clear();
}

void PrintState() {
    unsigned short x87 = 0;
    unsigned int mxcsr = 0;
    asm volatile("fnstcw %0" : "=m"(x87));
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    std::printf("  lasterror=%lu x87=%04x mxcsr=%04x\n", GetLastError(), x87, mxcsr);
    // Back to the defaults, so that every step starts alike.
    unsigned short x87Default = 0x027F;
    unsigned int mxcsrDefault = 0x1F80;
    asm volatile("fldcw %0" ::"m"(x87Default));
    asm volatile("ldmxcsr %0" ::"m"(mxcsrDefault));
}

// The fault's kind and whether it was in the driver: the address and the
// driver file's name differ between the two set-ups.
std::string FaultShown(const std::string& description) {
    std::string kind = description.substr(0, description.find(" at address"));
    const std::size_t module = description.find("in module '");
    std::string where = "elsewhere";
    if (module != std::string::npos) {
        const std::string name =
            description.substr(module + 11, description.find('\'', module + 11) - module - 11);
        where = name.rfind("MurroTolvane", 0) == 0 ? "in the driver" : name;
    }
    return kind + " " + where;
}

template <class Fn> void Run(const char* what, Fn&& fn) {
    SetLastError(1000);
    if (!g_guarded) {
        fn();
        PrintState();
        return;
    }
    try {
        DriverCall(fn);
        PrintState();
    } catch (const Error& e) {
        std::printf("  fault: %s\n", FaultShown(e.what()).c_str());
    }
    (void)what;
}

template <class Fn> Fn Find(pelvar::Export<Fn> exp) {
    Fn fn = pelvar::LookUp(g_driver, exp);
    if (!fn) {
        std::printf("  no export %s\n", exp.name);
    }
    return fn;
}

void Received(const char* what, BSTR value) {
    std::printf("  %s=%s\n", what, Shown(value).c_str());
}

void StatusLike(const char* what, pelvar::Export<pelvar::GetOverallStatusFn> exp) {
    auto fn = Find(exp);
    if (!fn) {
        return;
    }
    BSTR value = g_keep ? g_lastStatus : nullptr;
    Run(what, [&] { fn(&value); });
    Received(what, value);
    if (g_keep || g_leak) {
        g_lastStatus = value;
    } else {
        SysFreeString(value);
    }
}

// Queries of the status and their releases, on the calling thread.
unsigned long QueryMany(unsigned long count) {
    auto fn = g_driver ? pelvar::LookUp(g_driver, pelvar::kPelvarGetOverallStatus) : nullptr;
    unsigned long made = 0;
    for (; fn && made < count; ++made) {
        BSTR value = nullptr;
        fn(&value);
        SysFreeString(value);
    }
    return made;
}

DWORD WINAPI QueryThread(void* count) {
    return QueryMany(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(count)));
}

DWORD WINAPI PollForever(void*) {
    for (;;) {
        QueryMany(1);
    }
}

// Whether any library of the driver's name (the driver, or the stand-in and
// the vendor's driver behind it) is still in the process.
bool DriverModuleLoaded() {
    HMODULE modules[1024];
    DWORD bytes = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) {
        return true;
    }
    for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 1024; ++i) {
        wchar_t name[MAX_PATH] = {};
        GetModuleBaseNameW(GetCurrentProcess(), modules[i], name, MAX_PATH);
        if (_wcsnicmp(name, L"MurroTolvane", 12) == 0) {
            return true;
        }
    }
    return false;
}

// The committed private memory of the process, in KiB: what a load that
// leaves something behind makes grow.
std::uint64_t PrivateKiB() {
    std::uint64_t total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (auto* at = static_cast<unsigned char*>(nullptr);
         VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<unsigned char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            total += info.RegionSize;
        }
        if (static_cast<unsigned char*>(info.BaseAddress) + info.RegionSize < at) {
            break;
        }
    }
    return total / 1024;
}

HMODULE g_device = nullptr;

HMODULE LoadBeside(const wchar_t* file) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dll(path, n);
    dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + file;
    return LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

std::vector<std::wstring> g_args;
std::size_t g_next = 0;

std::wstring Arg() {
    if (g_next >= g_args.size()) {
        std::fprintf(stderr, "a step is missing its argument\n");
        std::exit(2);
    }
    return g_args[g_next++];
}

void Step(const std::wstring& step);

DWORD WINAPI SideMain(void* p) {
    auto* steps = static_cast<std::vector<std::wstring>*>(p);
    for (const std::wstring& s : *steps) {
        if (s == L"status") {
            BSTR value = nullptr;
            if (auto fn = pelvar::LookUp(g_driver, pelvar::kPelvarGetOverallStatus)) {
                DriverCall([&] { fn(&value); });
            }
            SysFreeString(value);
        } else if (s.rfind(L"wait:", 0) == 0) {
            Sleep(static_cast<DWORD>(std::wcstoul(s.c_str() + 5, nullptr, 10)));
        }
    }
    return 0;
}
HANDLE g_side = nullptr;
std::vector<std::wstring> g_sideSteps;

void Step(const std::wstring& step) {
    PrintSeen();
    std::printf("> %ls\n", step.c_str());
    std::fflush(stdout);
    if (step == L"sta" || step == L"mta") {
        const HRESULT hr = CoInitializeEx(nullptr, step == L"sta" ? COINIT_APARTMENTTHREADED
                                                                  : COINIT_MULTITHREADED);
        std::printf("  %s\n", SUCCEEDED(hr) ? "ok" : "refused");
    } else if (step == L"load") {
        g_driver = LoadBeside(L"MurroTolvane.dll");
        std::printf("  %s\n", g_driver ? "loaded" : "not loaded");
    } else if (step == L"unwind") {
        // Whether the system can unwind through the FreeLibrary this
        // program's import leads to, as a debugger or a fault inside it
        // would: the system's own can, and so must a stand-in's hook.
#if defined(_WIN64)
        auto* free = reinterpret_cast<unsigned char*>(reinterpret_cast<void*>(&FreeLibrary));
        DWORD64 base = 0;
        const bool known =
            RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(free + 2), &base, nullptr) != nullptr;
#else
        const bool known = true;
#endif
        std::printf("  unwind %s\n", known ? "known" : "unknown");
    } else if (step == L"loaded") {
        std::printf("  %s\n", DriverModuleLoaded() ? "library loaded" : "library gone");
    } else if (step == L"device-load") {
        g_device = LoadBeside(L"SpyDevice.dll");
        std::printf("  %s\n", g_device ? "device loaded" : "device not loaded");
    } else if (step == L"device-status") {
        // As a POS program polls: one query of the device layer's at a time.
        const unsigned long count = std::wcstoul(Arg().c_str(), nullptr, 10);
        using DeviceStatusFn = unsigned long(__stdcall*)(unsigned long);
        auto fn = reinterpret_cast<DeviceStatusFn>(
            reinterpret_cast<void*>(GetProcAddress(g_device, "DeviceStatus")));
        unsigned long made = 0;
        for (unsigned long i = 0; fn && i < count; ++i) {
            made += fn(1);
        }
        std::printf("  %lu calls by the device\n", made);
    } else if (step == L"device-at-exit") {
        using AtExitFn = void(__stdcall*)();
        if (auto fn = reinterpret_cast<AtExitFn>(
                reinterpret_cast<void*>(GetProcAddress(g_device, "DeviceCallAtExit")))) {
            fn();
        }
    } else if (step == L"status-threads") {
        // Two threads at once, each querying and releasing.
        const auto count = static_cast<std::uintptr_t>(std::wcstoul(Arg().c_str(), nullptr, 10));
        HANDLE threads[2];
        for (HANDLE& thread : threads) {
            thread =
                CreateThread(nullptr, 0, &QueryThread, reinterpret_cast<void*>(count), 0, nullptr);
        }
        DWORD made = 0;
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);
            DWORD n = 0;
            GetExitCodeThread(thread, &n);
            made += n;
            CloseHandle(thread);
        }
        std::printf("  %lu calls on 2 threads\n", made);
    } else if (step == L"poll") {
        // Threads that query the status until the process ends.
        for (unsigned long n = std::wcstoul(Arg().c_str(), nullptr, 10); n > 0; --n) {
            CloseHandle(CreateThread(nullptr, 0, &PollForever, nullptr, 0, nullptr));
        }
    } else if (step == L"cycles") {
        // Loads and unloads, each with a session: what each leaves behind
        // shows as memory after the first few, and as TLS slots.
        const unsigned long count = std::wcstoul(Arg().c_str(), nullptr, 10);
        // The load every run starts with, let go: each cycle loads anew.
        if (g_driver) {
            FreeLibrary(g_driver);
            g_driver = nullptr;
        }
        std::uint64_t settled = 0;
        unsigned long made = 0;
        unsigned long unloaded = 0;
        for (; made < count; ++made) {
            if (made == 20) {
                settled = PrivateKiB();
            }
            HMODULE driver = LoadBeside(L"MurroTolvane.dll");
            if (!driver) {
                break;
            }
            g_driver = driver;
            if (auto fn = pelvar::LookUp(driver, pelvar::kGetCallBack)) {
                fn(&OnDeposit);
            }
            QueryMany(1);
            if (auto fn = pelvar::LookUp(driver, pelvar::kPelvarFree)) {
                fn();
            }
            FreeLibrary(driver);
            g_driver = nullptr;
            unloaded += DriverModuleLoaded() ? 0 : 1;
        }
        const DWORD slot = TlsAlloc();
        std::printf("  %lu cycles, %lu unloaded, tls %s\n", made, unloaded,
                    slot != TLS_OUT_OF_INDEXES ? "free" : "used up");
        TlsFree(slot);
        std::fprintf(stderr, "grew %lld KiB\n",
                     static_cast<long long>(PrivateKiB()) - static_cast<long long>(settled));
    } else if (step == L"exit-time") {
        // When the process was told to end, for a test that times its end.
        std::fprintf(stderr, "exit at %llu\n", static_cast<unsigned long long>(GetTickCount64()));
        std::fflush(stderr);
        std::fflush(stdout);
        ExitProcess(0);
    } else if (step == L"unload") {
        FreeLibrary(g_driver);
        g_driver = nullptr;
        std::printf("  unloaded\n");
    } else if (step == L"exit") {
        std::fflush(stdout);
        ExitProcess(0);
    } else if (step == L"unguarded") {
        g_guarded = false;
    } else if (step == L"keep") {
        g_keep = true;
    } else if (step == L"leak") {
        g_leak = true;
    } else if (step == L"cb-free") {
        g_freeArgument = true;
    } else if (step == L"cb-slow") {
        g_slowMs = static_cast<DWORD>(std::wcstoul(Arg().c_str(), nullptr, 10));
    } else if (step == L"cb-fault") {
        g_faultInCallback = true;
    } else if (step == L"cb-count") {
        g_countOnly = true;
    } else if (step == L"wait") {
        Sleep(static_cast<DWORD>(std::wcstoul(Arg().c_str(), nullptr, 10)));
    } else if (step == L"callback" || step == L"nocallback") {
        if (auto fn = Find(pelvar::kGetCallBack)) {
            Run("GetCallBack", [&] { fn(step == L"callback" ? &OnDeposit : nullptr); });
        }
    } else if (step == L"login") {
        const std::wstring a = Arg(), b = Arg();
        if (auto fn = Find(pelvar::kPelvarLogin)) {
            BSTR first = SysAllocString(a.c_str());
            BSTR second = SysAllocString(b.c_str());
            pelvar::WordBool result = 0;
            Run("PelvarLogin", [&] { result = fn(first, second); });
            std::printf("  result=%d\n", result);
            SysFreeString(first);
            SysFreeString(second);
        }
    } else if (step == L"logout") {
        if (auto fn = Find(pelvar::kPelvarLogout)) {
            Run("PelvarLogout", [&] { fn(); });
        }
    } else if (step == L"rebegin") {
        if (auto fn = Find(pelvar::kPelvarReBegin)) {
            pelvar::WordBool result = 0;
            Run("PelvarReBegin", [&] { result = fn(); });
            std::printf("  result=%d\n", result);
        }
    } else if (step == L"pay") {
        const std::int64_t amount = std::wcstoll(Arg().c_str(), nullptr, 10);
        std::int64_t trailing = 0;
        if (g_next < g_args.size() && g_args[g_next].rfind(L"0x", 0) == 0) {
            trailing = static_cast<std::int64_t>(std::wcstoull(Arg().c_str() + 2, nullptr, 16));
        }
        if (auto fn = Find(pelvar::kPelvarFinishPayment)) {
            // A host that passes something other than zero after the amount,
            // in the integer register and, on 64-bit, the same bits in XMM1.
            if (trailing == 0) {
                Run("PelvarFinishPayment", [&] { pelvar::CallFinishPayment(fn, amount); });
            } else {
#if defined(_WIN64)
                using Variadic = void (*)(std::int64_t, ...);
                double bits = 0;
                std::memcpy(&bits, &trailing, sizeof bits);
                Run("PelvarFinishPayment",
                    [&] { reinterpret_cast<Variadic>(reinterpret_cast<void*>(fn))(amount, bits); });
#else
                Run("PelvarFinishPayment", [&] { fn(amount, trailing); });
#endif
            }
        }
    } else if (step == L"change") {
        if (auto fn = Find(pelvar::kPelvarFinishChange)) {
            Run("PelvarFinishChange", [&] { fn(); });
        }
    } else if (step == L"status") {
        StatusLike("status", pelvar::kPelvarGetOverallStatus);
    } else if (step == L"status-many") {
        // Many calls, printed as one: enough for a trace to need a second part.
        const unsigned long count = std::wcstoul(Arg().c_str(), nullptr, 10);
        std::printf("  %lu calls\n", Find(pelvar::kPelvarGetOverallStatus) ? QueryMany(count) : 0);
    } else if (step == L"money") {
        StatusLike("money", pelvar::kPelvarGetMoneyStatus);
    } else if (step == L"free") {
        if (auto fn = Find(pelvar::kPelvarFree)) {
            Run("PelvarFree", [&] { fn(); });
        }
    } else if (step == L"side") {
        // Steps for a second thread, up to "go": it starts then and runs
        // alongside the main thread's next steps.
        for (std::wstring s = Arg(); s != L"go"; s = Arg()) {
            g_sideSteps.push_back(s);
        }
        g_side = CreateThread(nullptr, 0, &SideMain, &g_sideSteps, 0, nullptr);
    } else if (step == L"join") {
        if (g_side) {
            WaitForSingleObject(g_side, INFINITE);
            CloseHandle(g_side);
            g_side = nullptr;
        }
    } else {
        std::fprintf(stderr, "unknown step %ls\n", step.c_str());
        std::exit(2);
    }
    std::fflush(stdout);
}

LONG WINAPI Unhandled(EXCEPTION_POINTERS* pointers) {
    std::printf("  died of %08lx\n", pointers->ExceptionRecord->ExceptionCode);
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(Unhandled);
    g_mainThread = GetCurrentThreadId();
    g_args.assign(argv + 1, argv + argc);
    // A device layer the program loads before the driver.
    if (!g_args.empty() && g_args[0] == L"device-load") {
        Step(g_args[g_next++]);
    }
    Step(L"load");
    while (g_next < g_args.size()) {
        Step(g_args[g_next++]);
    }
    PrintSeen();
    std::printf("callbacks=%llu\n", static_cast<unsigned long long>(g_callbackCount));
    if (g_driver) {
        FreeLibrary(g_driver);
    }
    return 0;
}
