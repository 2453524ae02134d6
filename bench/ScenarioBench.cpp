// A full sale played by a scenario file at MURROTOLVANE_SPEED=0: from the
// host's first call to the result file's last line, with a host that answers
// at once. What CI waits for per scripted sale.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "bench/Clock.h"
#include "bench/Figures.h"
#include "bench/Median.h"
#include "driver/Exports.h"

namespace {

constexpr int kRuns = 21;
// The target matches the "< 200 ms" text given to Figure below.
constexpr double kTargetSeconds = 0.2;

// The sale inserts 2000 twice and 500, which is 4500, pays 3000 and so expects 4500 - 3000 = 1500
// change; its seven await and expect lines are what the "7 passed, 0 failed" check counts.
constexpr char kSale[] = "customer manual\n"
                         "await PelvarLogin 1\n"
                         "insert 2000 x2\n"
                         "insert 500\n"
                         "expect inserted 4500\n"
                         "await PelvarFinishPayment 1\n"
                         "expect paid 3000\n"
                         "await PelvarFinishChange 1\n"
                         "expect change 1500\n"
                         "expect status V\xC3\xA4xel 15,00 kr utbetald\n";

// The process id in the name keeps two benches running at once from sharing scenario or result
// files.
std::wstring Temp(const wchar_t* name) {
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    return std::wstring(folder) + L"bench-scenario-" + std::to_wstring(GetCurrentProcessId()) +
           name;
}

bool WriteAll(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
    CloseHandle(file);
    return ok;
}

std::string ReadAll(const std::wstring& path) {
    // The file is shared for writing because the simulator may still be writing it; a file not
    // there yet gives an empty string, so polling goes on.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string text;
    if (file == INVALID_HANDLE_VALUE) {
        return text;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    CloseHandle(file);
    return text;
}

std::wstring Status(pelvar::GetOverallStatusFn status) {
    BSTR text = nullptr;
    status(&text);
    // The BSTR is copied by its stored length and then freed; a null string gives an empty copy.
    std::wstring copy = text ? std::wstring(text, SysStringLen(text)) : L"";
    SysFreeString(text);
    return copy;
}

// One sale; its time, or a negative one when it did not pass.
double PlayOnce(const std::wstring& dll, const std::wstring& result) {
    // The old result is deleted so a previous round's passing summary cannot end this round's
    // wait.
    DeleteFileW(result.c_str());
    // The simulator plays a scenario once per process and marks that in the
    // environment: each round here is a fresh play.
    SetEnvironmentVariableW(L"MURROTOLVANE_PLAYED", nullptr);
    // LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's own dependencies resolve from its folder.
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        return -1;
    }
    const auto getCallBack = pelvar::LookUp(module, pelvar::kGetCallBack);
    const auto login = pelvar::LookUp(module, pelvar::kPelvarLogin);
    const auto pay = pelvar::LookUp(module, pelvar::kPelvarFinishPayment);
    const auto change = pelvar::LookUp(module, pelvar::kPelvarFinishChange);
    const auto status = pelvar::LookUp(module, pelvar::kPelvarGetOverallStatus);
    const auto free = pelvar::LookUp(module, pelvar::kPelvarFree);
    double seconds = -1;
    // If any export is missing, seconds stays -1 and main stops with "did not pass".
    if (getCallBack && login && pay && change && status && free) {
        BSTR one = SysAllocString(L"1");
        const double start = Now();
        getCallBack(nullptr);
        login(one, one);
        SysFreeString(one);
        // The host pays once the pieces are in, as a POS program would.
        while (Status(status) != L"Inloggad, inbetalt 45,00 kr" && Now() - start < 10) {
            Sleep(0);
        }
        pay(300000, 0);
        change();
        std::string text;
        // The loop waits until the summary line, which ends in " failed" and CRLF, is in the file,
        // again capped at 10 s from start.
        while ((text = ReadAll(result)).find(" failed\r\n") == std::string::npos &&
               Now() - start < 10) {
            Sleep(0);
        }
        const double end = Now();
        // Only a run where every check passed gets a time; a timeout or a failed check leaves -1.
        if (text.find("7 passed, 0 failed") != std::string::npos) {
            seconds = end - start;
        }
        free();
    }
    FreeLibrary(module);
    return seconds;
}

// The simulator by its path relative to this program, '/' separated as CMake
// writes it.
std::wstring Simulator() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    // The path is cut after the last backslash, keeping it, so the relative path is appended to
    // the program's folder.
    path.resize(path.find_last_of(L'\\') + 1);
    for (wchar_t c : std::wstring(BENCH_SIMULATOR)) {
        path += c == L'/' ? L'\\' : c;
    }
    return path;
}

} // namespace

int main() {
    const std::wstring scenario = Temp(L".txt");
    const std::wstring result = Temp(L"-result.txt");
    if (!WriteAll(scenario, kSale)) {
        return 1;
    }
    SetEnvironmentVariableW(L"MURROTOLVANE_SCENARIO", scenario.c_str());
    SetEnvironmentVariableW(L"MURROTOLVANE_RESULT", result.c_str());
    SetEnvironmentVariableW(L"MURROTOLVANE_SPEED", L"0");
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const double t = PlayOnce(Simulator(), result);
        // One failing run stops the whole bench with exit code 1, leaving the temporary files
        // behind.
        if (t < 0) {
            std::fprintf(stderr, "run %d: the scenario did not pass\n", i);
            return 1;
        }
        times.push_back(t);
    }
    // The temporary files are removed only after all 21 runs have passed.
    DeleteFileW(scenario.c_str());
    DeleteFileW(result.c_str());
    const double median = Median(times);
    Figure("full sale scenario at MURROTOLVANE_SPEED=0, median of " + std::to_string(kRuns), "-",
           Duration(median), "-", "< 200 ms", Met(median < kTargetSeconds));
    // The margin is the median over 0.2 s, for instance 0.05 s gives 0.25.
    Margin("sale scenario", median / kTargetSeconds);
    return 0;
}
