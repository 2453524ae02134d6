#include "simulator/panel/SimClient.h"

#include <tlhelp32.h>

#include "simulator/scenario/Decimal.h"
#include "simulator/scenario/Protocol.h"

namespace {

// FindFirstFileW's search handle, closed by FindClose.
class FindHandle {
public:
    explicit FindHandle(HANDLE h) : handle_(h) {}
    ~FindHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
        }
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

std::optional<DWORD> PidFromPipeName(std::wstring_view name) {
    if (name.substr(0, sim::kPipePrefix.size()) != sim::kPipePrefix) {
        return std::nullopt;
    }
    name.remove_prefix(sim::kPipePrefix.size());
    const std::optional<std::uint32_t> pid = sim::ReadDecimal32(name);
    if (!pid || *pid == 0) {
        return std::nullopt;
    }
    return static_cast<DWORD>(*pid);
}

std::wstring ProgramName(DWORD pid) {
    OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process.Get(), 0, path.data(), &size)) {
        return {};
    }
    path.resize(size);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring PipeName(DWORD pid) {
    return L"\\\\.\\pipe\\" + std::wstring(sim::kPipePrefix) + std::to_wstring(pid);
}

} // namespace

namespace {

// Whether a pipe of that name exists now, served or busy.
bool PipeExists(DWORD pid) {
    const std::wstring name = PipeName(pid);
    return WaitNamedPipeW(name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// Where the pipe folder cannot be listed (Wine): every process is asked.
std::vector<RunningSimulator> FindByProcesses() {
    std::vector<RunningSimulator> found;
    OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot || !Process32FirstW(snapshot.Get(), &entry)) {
        return found;
    }
    do {
        if (entry.th32ProcessID != 0 && PipeExists(entry.th32ProcessID)) {
            found.push_back({entry.th32ProcessID, entry.szExeFile});
        }
    } while (Process32NextW(snapshot.Get(), &entry));
    return found;
}

} // namespace

std::vector<RunningSimulator> FindSimulators() {
    std::vector<RunningSimulator> found;
    WIN32_FIND_DATAW data{};
    const FindHandle find(FindFirstFileW(L"\\\\.\\pipe\\*", &data));
    if (find.Valid()) {
        do {
            if (const auto pid = PidFromPipeName(data.cFileName)) {
                found.push_back({*pid, ProgramName(*pid)});
            }
        } while (FindNextFileW(find.Get(), &data));
    }
    return found.empty() ? FindByProcesses() : found;
}

SimClient::SimClient(DWORD pid) {
    const std::wstring name = PipeName(pid);
    // One client at a time: a busy pipe is waited for a little.
    for (int attempt = 0; attempt < 3; ++attempt) {
        pipe_ = OwnedHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe_ || GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 2000)) {
            return;
        }
    }
}

std::optional<std::string> SimClient::Ask(std::string_view request) {
    std::string line(request);
    line += '\n';
    DWORD written = 0;
    if (!WriteFile(pipe_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
        return std::nullopt;
    }
    std::string reply;
    char buffer[256];
    for (;;) {
        DWORD got = 0;
        // One byte at a time would cost a system call per byte; the
        // simulator answers one line per request, so nothing is read past it.
        if (!ReadFile(pipe_.Get(), buffer, sizeof buffer, &got, nullptr) || got == 0) {
            return std::nullopt;
        }
        reply.append(buffer, got);
        if (!reply.empty() && reply.back() == '\n') {
            reply.pop_back();
            if (!reply.empty() && reply.back() == '\r') {
                reply.pop_back();
            }
            return reply;
        }
    }
}
