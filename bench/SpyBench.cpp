// What the stand-in costs a POS program: a call through it against the same
// call straight into the driver, and against one unbuffered write of a line
// of its call line's length (the floor of a trace that survives a crash);
// the callback flood through it against straight, and that flood's trace.
// The bench driver is the vendor, the stand-in and its traces in a folder of
// their own beside this program.
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Clock.h"
#include "bench/Figures.h"
#include "bench/Median.h"
#include "driver/Exports.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCalls = 20000;
constexpr int kRounds = 5;
constexpr int kFlood = 1000000;
// Floods per side: one flood's rate moves by half from run to run with
// where the system puts the driver's thread, so the figure is the median.
constexpr int kFloodRounds = 5;

fs::path ProgramFolder() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    return fs::path(std::wstring(path, n)).parent_path();
}

struct Driver {
    HMODULE module = nullptr;
    HMODULE floodModule = nullptr; // the one with the Bench* exports
    ~Driver() {
        if (module) {
            FreeLibrary(module);
        }
    }
};

void Load(Driver& driver, const fs::path& dll, const wchar_t* floodName) {
    driver.module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!driver.module) {
        throw std::runtime_error("cannot load " + dll.string());
    }
    // The stand-in loads its vendor at the first export call.
    pelvar::LookUp(driver.module, pelvar::kPelvarLogout)();
    driver.floodModule = GetModuleHandleW((dll.parent_path() / floodName).c_str());
    if (!driver.floodModule) {
        throw std::runtime_error("the bench driver is not loaded");
    }
}

// Seconds per call of PelvarLogout (nothing but the call) and of
// PelvarGetOverallStatus (a string to describe), the medians of the rounds.
struct CallTimes {
    double plain = 0;
    double withString = 0;
};

template <class Call> double Timed(Call call) {
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const double start = Now();
        for (int i = 0; i < kCalls; ++i) {
            call();
        }
        rounds.push_back((Now() - start) / kCalls);
    }
    return Median(rounds);
}

CallTimes PerCall(const Driver& driver) {
    const auto logout = pelvar::LookUp(driver.module, pelvar::kPelvarLogout);
    const auto status = pelvar::LookUp(driver.module, pelvar::kPelvarGetOverallStatus);
    CallTimes times;
    times.plain = Timed([&] { logout(); });
    times.withString = Timed([&] {
        BSTR text = nullptr;
        status(&text);
        SysFreeString(text);
    });
    return times;
}

std::atomic<long> g_deposits{0};
void __stdcall CountDeposit(BSTR) {
    g_deposits.fetch_add(1, std::memory_order_relaxed);
}

// Callbacks per second of one flood on the driver's thread.
double FloodRate(const Driver& driver) {
    using StartFn = BOOL(__stdcall*)(int, pelvar::DepositCallback);
    using WaitFn = int(__stdcall*)(double*);
    auto start = reinterpret_cast<StartFn>(
        reinterpret_cast<void*>(GetProcAddress(driver.floodModule, "BenchStartFlood")));
    auto wait = reinterpret_cast<WaitFn>(
        reinterpret_cast<void*>(GetProcAddress(driver.floodModule, "BenchWaitFlood")));
    pelvar::LookUp(driver.module, pelvar::kGetCallBack)(&CountDeposit);
    g_deposits = 0;
    // Null: the callback the driver was given, which through the stand-in
    // is the stand-in's wrapper.
    if (!start(kFlood, nullptr)) {
        throw std::runtime_error("the flood did not start");
    }
    double seconds = 0;
    const int made = wait(&seconds);
    if (made != kFlood || g_deposits != kFlood) {
        throw std::runtime_error("the flood lost callbacks");
    }
    return kFlood / seconds;
}

// The median of the rates of kFloodRounds floods; afterFirst runs between
// the first and the second.
template <class AfterFirst> double MedianFloodRate(const Driver& driver, AfterFirst afterFirst) {
    std::vector<double> rates;
    for (int r = 0; r < kFloodRounds; ++r) {
        rates.push_back(FloodRate(driver));
        if (r == 0) {
            afterFirst();
        }
    }
    return Median(rates);
}

// Seconds of one WriteFile of length bytes to a file, the median of many.
double OneWrite(const fs::path& file, std::size_t length) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot write " + file.string());
    }
    const std::string line(length - 2, 'x');
    const std::string text = line + "\r\n";
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const double start = Now();
        for (int i = 0; i < kCalls; ++i) {
            DWORD written = 0;
            WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
        rounds.push_back((Now() - start) / kCalls);
    }
    CloseHandle(handle);
    return Median(rounds);
}

std::uintmax_t TraceBytes(const fs::path& folder, std::size_t* callLine) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".drvspy") {
            continue;
        }
        bytes += entry.file_size();
        if (callLine) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find("\"ev\":\"call\"") != std::string::npos &&
                    line.find("PelvarGetOverallStatus") != std::string::npos) {
                    *callLine = line.size() + 1;
                    break;
                }
            }
        }
    }
    return bytes;
}

fs::path Folder(const char* name) {
    const fs::path folder = ProgramFolder() / "spy_bench" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

} // namespace

int main() {
    try {
        const fs::path benchDriver = ProgramFolder() / fs::path(BENCH_DRIVER_DLL);
        const fs::path standIn = ProgramFolder() / fs::path(STANDIN_DLL);
        const fs::path direct = Folder("direct");
        fs::copy_file(benchDriver, direct / "MurroTolvane.dll");
        const fs::path calls = Folder("calls");
        const fs::path flood = Folder("flood");
        for (const fs::path& folder : {calls, flood}) {
            fs::copy_file(standIn, folder / "MurroTolvane.dll");
            fs::copy_file(benchDriver, folder / "MurroTolvane.vendor.dll");
            std::ofstream(folder / "DrvSpy.ini", std::ios::binary) << "traces=traces\r\n";
        }

        CallTimes straight, through;
        double straightRate = 0, throughRate = 0;
        {
            Driver d;
            Load(d, direct / "MurroTolvane.dll", L"MurroTolvane.dll");
            straight = PerCall(d);
            straightRate = MedianFloodRate(d, [] {});
        }
        {
            Driver d;
            Load(d, calls / "MurroTolvane.dll", L"MurroTolvane.vendor.dll");
            through = PerCall(d);
        }
        std::uintmax_t floodBytes = 0;
        {
            Driver d;
            Load(d, flood / "MurroTolvane.dll", L"MurroTolvane.vendor.dll");
            const std::uintmax_t before = TraceBytes(flood / "traces", nullptr);
            // The trace of the first flood: its lines are written within an
            // interval of its end, and the next flood's first line comes
            // later than that.
            throughRate = MedianFloodRate(d, [&] {
                Sleep(300);
                floodBytes = TraceBytes(flood / "traces", nullptr) - before;
            });
            pelvar::LookUp(d.module, pelvar::kPelvarFree)();
        }
        std::size_t callLine = 0;
        TraceBytes(calls / "traces", &callLine);
        const double write = OneWrite(Folder("write") / "one.txt", callLine ? callLine : 200);

        const double added = through.plain - straight.plain;
        const double addedWithString = through.withString - straight.withString;
        Figure("stand-in: PelvarLogout through it vs straight", Duration(straight.plain),
               Duration(through.plain), "+" + Duration(added), "<= +20 us", Met(added <= 20e-6));
        Margin("stand-in call", added / 20e-6);
        Figure("stand-in: PelvarGetOverallStatus through it vs straight",
               Duration(straight.withString), Duration(through.withString),
               "+" + Duration(addedWithString), "<= +20 us", Met(addedWithString <= 20e-6));
        Margin("stand-in call with a string", addedWithString / 20e-6);
        Figure("stand-in: time it adds to PelvarGetOverallStatus vs one unbuffered " +
                   std::to_string(callLine) + "-byte write",
               Duration(write), Duration(addedWithString), Number(addedWithString / write, "x"),
               "<= 2x", Met(addedWithString <= 2 * write));
        Margin("stand-in vs write floor", addedWithString / write / 2);
        Figure("stand-in: callback flood rate through it vs straight", Number(straightRate, "/s"),
               Number(throughRate, "/s"), Number(throughRate / straightRate, "x"), ">= 0.5x",
               Met(throughRate >= 0.5 * straightRate));
        Margin("stand-in flood rate", 0.5 * straightRate / throughRate);
        Figure("stand-in: trace of " + Grouped(kFlood) + " callbacks", "-",
               Number(static_cast<double>(floodBytes) / 1024, " KiB"), "-", "< 1 MiB",
               Met(floodBytes < (1u << 20)));
        Margin("stand-in flood trace", static_cast<double>(floodBytes) / (1u << 20));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
