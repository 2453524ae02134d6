#pragma once
// Shared by the Wine benchmarks: clocks, CPU times, and the console's window
// opened in-process on a fixture driver, as the handler tests do.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Clock.h"
#include "bench/Median.h"
#include "console/Unit1.h"
#include "helpers/u_Helpers.h"

inline double Seconds(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<double>(value.QuadPart) * 1e-7;
}

// User and kernel time of the calling thread.
inline double ThreadCpu() {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}

inline double ProcessCpu() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}

inline PROCESS_MEMORY_COUNTERS MemoryCounters() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

inline std::string WindowTextOf(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The console's window on the driver in folder (with its trailing backslash),
// shown without activation so that it paints like the real one. Errors are
// collected instead of shown in a box.
class FormHost {
public:
    explicit FormHost(const std::wstring& folder) : form_(std::make_unique<TForm1>(folder)) {
        Form1 = form_.get();
        form_->SetErrorSink(
            [this](const std::string& text, const std::string&) { errors.push_back(text); });
        form_->Create(GetModuleHandleW(nullptr), SW_SHOWNOACTIVATE);
        HandlePendingMessages();
    }
    ~FormHost() {
        SendMessageA(form_->Handle(), WM_CLOSE, 0, 0);
        form_.reset();
        Form1 = nullptr;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    FormHost(const FormHost&) = delete;
    FormHost& operator=(const FormHost&) = delete;

    TForm1& Form() { return *form_; }

    // An export of the loaded driver that the console itself never calls.
    template <class Fn> Fn Export(const char* name) {
        auto address = reinterpret_cast<void*>(GetProcAddress(form_->DriverHandle.Get(), name));
        if (!address) {
            throw std::runtime_error(std::string("the bench driver has no export ") + name);
        }
        return reinterpret_cast<Fn>(address);
    }

    std::vector<std::string> errors;

private:
    std::unique_ptr<TForm1> form_;
};

// The bench driver's folder beside the benchmark.
inline std::wstring BenchDriverFolder() {
    return GetExeFolderW() + L"driver\\";
}
