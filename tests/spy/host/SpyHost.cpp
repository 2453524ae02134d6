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
//   cb-fault | cb-count | side STEP... go | join | status-many N
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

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
        wchar_t path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dll(path, n);
        dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"MurroTolvane.dll";
        g_driver = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        std::printf("  %s\n", g_driver ? "loaded" : "not loaded");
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
        auto fn = Find(pelvar::kPelvarGetOverallStatus);
        unsigned long made = 0;
        for (; fn && made < count; ++made) {
            BSTR value = nullptr;
            fn(&value);
            SysFreeString(value);
        }
        std::printf("  %lu calls\n", made);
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
