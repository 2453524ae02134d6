/*
 * Windows helpers for tests that drive a DLL: paths beside the test program, a loaded module with
 * a check that it is really unmapped, an environment variable restored on scope exit, and polling.
 * RunCatchingFault runs a call on its own thread while a vectored handler turns an access
 * violation or illegal instruction on that thread into a thread exit. The handler and
 * RunCatchingFault share gProbeThread and gReport, so probes must not overlap.
 */
#include "TestSupport.h"

#include <atomic>
#include <utility>

// A result equal to the buffer size means the name was cut, so the buffer doubles and the call
// repeats; the folder then keeps its trailing backslash and '/' becomes '\'.
std::wstring BesideTestProgram(std::wstring_view relativePath) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.resize(path.find_last_of(L'\\') + 1);
    for (wchar_t ch : relativePath) {
        path += ch == L'/' ? L'\\' : ch;
    }
    return path;
}

Library::Library(std::wstring path)
    : path_(std::move(path)),
      module_(LoadLibraryExW(path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}

// True only when no reference, ours or another, keeps the file mapped; repeated calls are
// harmless.
bool Library::Unload() {
    if (module_) {
        FreeLibrary(module_);
        module_ = nullptr;
    }
    return !Mapped();
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetLastError(ERROR_SUCCESS);
    // With no buffer the call returns the size including the terminator, or 0 when the variable is
    // absent; the second call's shorter length trims the terminator, and an empty previous_ makes
    // the destructor delete the variable.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n != 0) {
        std::wstring old(n, L'\0');
        old.resize(GetEnvironmentVariableW(name, old.data(), n));
        previous_ = std::move(old);
    }
    SetEnvironmentVariableW(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

namespace {

// Only this exit code, together with a recorded fault, counts as a fault.
constexpr DWORD kFaultedExitCode = 0xFA17;

std::atomic<DWORD> gProbeThread{0};
FaultReport gReport;

[[noreturn]] void __stdcall LeaveFaultedThread() {
    ExitThread(kFaultedExitCode);
}

// Resumes the faulting thread in a fresh frame below the fault, from which it
// exits. Whatever the faulting call held on that thread is abandoned, which is
// acceptable for the exports under test: they fault before taking anything.
LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    const bool fault = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                       record.ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION;
    if (GetCurrentThreadId() != gProbeThread || !fault) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    gReport.faulted = true;
    gReport.code = record.ExceptionCode;
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        gReport.write = record.ExceptionInformation[0] == 1;
        gReport.address = record.ExceptionInformation[1];
    }
    CONTEXT& context = *info->ContextRecord;
#ifdef _WIN64
    // Moves 4096 bytes down, aligns to 16 and leaves room for a return address, as if a call had
    // just entered the function: on x64 that is 8 bytes, on x86 4.
    context.Rsp = ((context.Rsp - 4096) & ~DWORD64{15}) - 8;
    context.Rip = reinterpret_cast<DWORD64>(&LeaveFaultedThread);
#else
    context.Esp = ((context.Esp - 4096) & ~DWORD{15}) - 4;
    context.Eip = reinterpret_cast<DWORD>(&LeaveFaultedThread);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI RunCall(void* call) {
    (*static_cast<const std::function<void()>*>(call))();
    return 0;
}

class VectoredHandler {
public:
    VectoredHandler() : handle_(AddVectoredExceptionHandler(1, &OnException)) {}
    ~VectoredHandler() { RemoveVectoredExceptionHandler(handle_); }
    VectoredHandler(const VectoredHandler&) = delete;
    VectoredHandler& operator=(const VectoredHandler&) = delete;

private:
    void* handle_;
};

class ThreadHandle {
public:
    explicit ThreadHandle(HANDLE h) : handle_(h) {}
    ~ThreadHandle() {
        if (handle_) {
            CloseHandle(handle_);
        }
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace

FaultReport RunCatchingFault(const std::function<void()>& call) {
    const VectoredHandler handler;
    gReport = {};
    DWORD id = 0;
    // Created suspended so gProbeThread holds the id before the call runs; a fault at its first
    // instruction would otherwise be passed on.
    const ThreadHandle thread(CreateThread(
        nullptr, 0, &RunCall, const_cast<std::function<void()>*>(&call), CREATE_SUSPENDED, &id));
    if (!thread.Get()) {
        // Thread creation failed: a default report, not faulted.
        return {};
    }
    gProbeThread = id;
    ResumeThread(thread.Get());
    WaitForSingleObject(thread.Get(), INFINITE);
    gProbeThread = 0;
    DWORD exitCode = 0;
    GetExitCodeThread(thread.Get(), &exitCode);
    FaultReport report = gReport;
    report.faulted = report.faulted && exitCode == kFaultedExitCode;
    return report;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // A condition met during the last sleep still counts.
            return done();
        }
        Sleep(20);
    }
    return true;
}
