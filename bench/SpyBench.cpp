// What the stand-in costs a POS program: a call through it against the same
// call straight into the driver, and against one unbuffered write of a line
// of its call line's length (the floor of a trace that survives a crash) and
// of all its write carries (what it does besides writing those bytes); the
// callback flood through it against straight, and that flood's trace.
// The bench driver is the vendor, the stand-in and its traces in a folder of
// their own beside this program. Each comparison takes its two sides in
// turns, round by round: a shared machine's speed drifts by half within a
// minute, and two sides measured a minute apart would compare the drift.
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

constexpr int kCalls = 10000;
constexpr int kRounds = 15;
constexpr int kFlood = 1000000;
// Floods per side: one flood's rate moves by half from run to run with
// where the system puts the driver's thread, so the figure is the median.
constexpr int kFloodRounds = 7;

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
// PelvarGetOverallStatus (a string to describe), one figure per round.
struct CallTimes {
    std::vector<double> plain;
    std::vector<double> withString;
};

struct CallTime {
    double plain = 0;
    double withString = 0;
};

CallTime MedianTime(const CallTimes& times) {
    return {Median(times.plain), Median(times.withString)};
}

template <class Call> double Timed(Call call) {
    const double start = Now();
    for (int i = 0; i < kCalls; ++i) {
        call();
    }
    return (Now() - start) / kCalls;
}

void CallRound(const Driver& driver, CallTimes& times) {
    const auto logout = pelvar::LookUp(driver.module, pelvar::kPelvarLogout);
    const auto status = pelvar::LookUp(driver.module, pelvar::kPelvarGetOverallStatus);
    times.plain.push_back(Timed([&] { logout(); }));
    times.withString.push_back(Timed([&] {
        BSTR text = nullptr;
        status(&text);
        SysFreeString(text);
    }));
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

// The floor: a file written a line at a time, unbuffered, as the stand-in
// writes its trace.
class FloorFile {
public:
    FloorFile(const fs::path& file, std::size_t length)
        : handle_(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)),
          text_(std::string(length - 2, 'x') + "\r\n") {
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    ~FloorFile() { CloseHandle(handle_); }
    FloorFile(const FloorFile&) = delete;
    FloorFile& operator=(const FloorFile&) = delete;

    // Seconds of one WriteFile in a round of kCalls.
    double Round() const {
        return Timed([&] {
            DWORD written = 0;
            WriteFile(handle_, text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr);
        });
    }

private:
    HANDLE handle_;
    std::string text_;
};

// What a status query writes: its call line, and its whole write (the
// lines that went with it: the previous query's return and the release of
// its string), the bytes between two status call lines in a row.
struct StatusWrite {
    std::size_t callLine = 0;
    std::size_t write = 0;
};

std::uintmax_t TraceBytes(const fs::path& folder, StatusWrite* status) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".drvspy") {
            continue;
        }
        bytes += entry.file_size();
        if (status) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string line;
            std::size_t end = 0;
            std::size_t previousEnd = 0;
            int seen = 0;
            // The third query's: the first one's write takes the last
            // PelvarLogout's return along instead.
            while (seen < 3 && std::getline(in, line)) {
                end += line.size() + 1;
                if (line.find("\"ev\":\"call\"") != std::string::npos &&
                    line.find("PelvarGetOverallStatus") != std::string::npos) {
                    ++seen;
                    status->callLine = line.size() + 1;
                    status->write = end - previousEnd;
                    previousEnd = end;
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

        // The vendor straight and through the stand-in are loaded side by
        // side (from folders of their own, by full path). The two stand-ins
        // are not: each watches the releases of this program's strings, and
        // a second would make the first's calls pay for its watch too.
        Driver straightDriver;
        Load(straightDriver, direct / "MurroTolvane.dll", L"MurroTolvane.dll");
        CallTimes straight, through;
        std::vector<double> floor, floorOfWrite;
        StatusWrite written;
        {
            Driver d;
            Load(d, calls / "MurroTolvane.dll", L"MurroTolvane.vendor.dll");
            CallRound(d, through);
            TraceBytes(calls / "traces", &written);
            if (written.callLine == 0) {
                throw std::runtime_error("the trace has no status query");
            }
            const FloorFile floorFile(Folder("write") / "one.txt", written.callLine);
            const FloorFile floorOfWriteFile(Folder("write-all") / "one.txt", written.write);
            through = {};
            for (int r = 0; r < kRounds; ++r) {
                CallRound(straightDriver, straight);
                CallRound(d, through);
                floor.push_back(floorFile.Round());
                floorOfWrite.push_back(floorOfWriteFile.Round());
            }
        }
        std::vector<double> straightRates, throughRates;
        std::uintmax_t floodBytes = 0;
        {
            Driver d;
            Load(d, flood / "MurroTolvane.dll", L"MurroTolvane.vendor.dll");
            const std::uintmax_t before = TraceBytes(flood / "traces", nullptr);
            for (int r = 0; r < kFloodRounds; ++r) {
                straightRates.push_back(FloodRate(straightDriver));
                throughRates.push_back(FloodRate(d));
                if (r == 0) {
                    // The trace of the first flood: its lines are written
                    // within an interval of its end, and the next flood's
                    // first line comes later than that.
                    Sleep(300);
                    floodBytes = TraceBytes(flood / "traces", nullptr) - before;
                }
            }
            pelvar::LookUp(d.module, pelvar::kPelvarFree)();
        }
        const double write = Median(floor);
        const double wholeWrite = Median(floorOfWrite);
        const double straightRate = Median(straightRates);
        const double throughRate = Median(throughRates);
        const CallTime straightTime = MedianTime(straight);
        const CallTime throughTime = MedianTime(through);

        const double added = throughTime.plain - straightTime.plain;
        const double addedWithString = throughTime.withString - straightTime.withString;
        Figure("stand-in: PelvarLogout through it vs straight", Duration(straightTime.plain),
               Duration(throughTime.plain), "+" + Duration(added), "<= +20 us",
               Met(added <= 20e-6));
        Margin("stand-in call", added / 20e-6);
        Figure("stand-in: PelvarGetOverallStatus through it vs straight",
               Duration(straightTime.withString), Duration(throughTime.withString),
               "+" + Duration(addedWithString), "<= +20 us", Met(addedWithString <= 20e-6));
        Margin("stand-in call with a string", addedWithString / 20e-6);
        Figure("stand-in: time it adds to PelvarGetOverallStatus vs one unbuffered " +
                   std::to_string(written.callLine) + "-byte write",
               Duration(write), Duration(addedWithString), Number(addedWithString / write, "x"),
               "<= 2x", Met(addedWithString <= 2 * write));
        Margin("stand-in vs write floor", addedWithString / write / 2);
        // The same against a write of everything its own write carries:
        // what the stand-in does besides writing, measured against the write.
        Figure("stand-in: time it adds to PelvarGetOverallStatus vs one unbuffered write of its " +
                   std::to_string(written.write) + " bytes",
               Duration(wholeWrite), Duration(addedWithString),
               Number(addedWithString / wholeWrite, "x"), "-", "-");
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
