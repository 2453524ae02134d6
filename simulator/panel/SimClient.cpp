/*
 * Finds running simulators and talks to one of them over its control pipe. FindSimulators lists
 * the pipe namespace for names made of the prefix and a process id; if that yields nothing, it
 * probes every process for a pipe of its id. SimClient opens the pipe of one pid, waiting briefly
 * while it is busy. It keeps the handle only if the serving process is that pid and, under
 * Trust::ServerAndModule, a module of that process has the simulator's FileDescription. Ask sends
 * tagged request lines and reads reply lines, keeping bytes read past a reply in unread_ for the
 * next call.
 */
#include "simulator/panel/SimClient.h"

#include <tlhelp32.h>

#include <vector>

#include "helpers/Ansi.h"
#include "simulator/scenario/Decimal.h"
#include "simulator/scenario/Protocol.h"

namespace {

// FindFirstFileW's search handle, closed by FindClose.
class FindHandle {
public:
    // Takes ownership of the search handle; INVALID_HANDLE_VALUE stands for a failed search, which
    // the destructor skips, and copying is deleted so FindClose runs once.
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

// Accepts only a name that starts with the prefix and continues with a decimal ReadDecimal32
// takes; the prefix followed by "1234" yields 1234, while a pid of 0 or any other suffix yields
// nullopt.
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

} // namespace

std::wstring ProgramName(DWORD pid) {
    // Only limited query rights are asked for, and any failure, such as a process that has exited
    // or is denied, gives an empty name.
    OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {};
    }
    // The buffer holds MAX_PATH characters; on success size holds the characters written, so
    // resize trims, and "C:\Apps\host.exe" gives "host.exe".
    std::wstring path(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process.Get(), 0, path.data(), &size)) {
        return {};
    }
    path.resize(size);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

namespace {

std::wstring PipeName(DWORD pid) {
    return L"\\\\.\\pipe\\" + std::wstring(sim::kPipePrefix) + std::to_wstring(pid);
}

} // namespace

namespace {

// Whether a pipe of that name exists now, served or busy.
bool PipeExists(DWORD pid) {
    const std::wstring name = PipeName(pid);
    // A one-millisecond wait succeeds when an instance is free and fails with ERROR_SEM_TIMEOUT
    // when every instance is busy; either way the pipe exists, while other errors mean it does
    // not.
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
        // Process id 0 is skipped, and the snapshot's exe name is used instead of opening the
        // process.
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
    // The search handle closes when find goes out of scope, whether or not any name matched.
    const FindHandle find(FindFirstFileW(L"\\\\.\\pipe\\*", &data));
    if (find.Valid()) {
        do {
            if (const auto pid = PidFromPipeName(data.cFileName)) {
                found.push_back({*pid, ProgramName(*pid)});
            }
        } while (FindNextFileW(find.Get(), &data));
    }
    // The process probe also runs when the listing works but holds no simulator pipes, so an empty
    // result costs one wait per process.
    return found.empty() ? FindByProcesses() : found;
}

namespace {

// The FileDescription of the file's version resource, in its first language.
std::wstring Description(const std::wstring& path) {
    DWORD ignored = 0;
    // A size of 0 means the file has no version resource or cannot be read, and the description is
    // empty.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return {};
    }
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
        return {};
    }
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    // The length check makes sure at least one whole Translation entry is there before the first
    // is read.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation)) {
        return {};
    }
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    // Language goes in the high 16 bits and code page in the low, printed as eight uppercase hex
    // digits: language 0x0409 with code page 0x04B0 gives "040904B0".
    const unsigned code =
        static_cast<unsigned>(translations->language) << 16 | translations->codePage;
    std::wstring hex;
    for (int shift = 28; shift >= 0; shift -= 4) {
        hex += kHex[(code >> shift) & 15];
    }
    const std::wstring key = L"\\StringFileInfo\\" + hex + L"\\FileDescription";
    wchar_t* text = nullptr;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) ||
        !text) {
        return {};
    }
    return std::wstring(text);
}

// Gives "process 1234 (host.exe)", or just "process 1234" when the name cannot be read.
std::string Named(DWORD pid) {
    const std::wstring program = ProgramName(pid);
    return "process " + std::to_string(pid) +
           (program.empty() ? std::string() : " (" + WideToUtf8(program) + ")");
}

// Whether process pid has our simulator loaded, by the version resource of
// its modules' files; why not in trouble.
bool HasSimulator(DWORD pid, std::string& trouble) {
    OwnedHandle snapshot;
    // Up to five snapshots are tried, and only ERROR_BAD_LENGTH leads to another try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A process loading a module meanwhile makes the snapshot fail
        // with ERROR_BAD_LENGTH; a second try gets it.
        snapshot =
            OwnedHandle(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
        if (snapshot || GetLastError() != ERROR_BAD_LENGTH) {
            break;
        }
    }
    if (!snapshot) {
        const DWORD error = GetLastError();
        // ERROR_PARTIAL_COPY in a 32-bit build gets the hint about the 64-bit CashSim.
        trouble = "cannot see the modules of " + Named(pid) + " (error " + std::to_string(error) +
                  (sizeof(void*) == 4 && error == ERROR_PARTIAL_COPY
                       ? "; a 64-bit host needs the 64-bit CashSim)"
                       : ")");
        return false;
    }
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot.Get(), &entry); more;
         more = Module32NextW(snapshot.Get(), &entry)) {
        // The first module whose file carries the simulator's description settles it.
        if (Description(entry.szExePath) == sim::kSimulatorDescription) {
            return true;
        }
    }
    trouble = "the pipe of " + Named(pid) +
              " is not served by our simulator: that process has "
              "no simulator loaded";
    return false;
}

} // namespace

SimClient::SimClient(DWORD pid, Trust trust) {
    const std::wstring name = PipeName(pid);
    OwnedHandle pipe;
    // A busy pipe is waited for a little.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Share mode 0 and SECURITY_IDENTIFICATION let the serving process identify this client
        // but not impersonate it.
        pipe = OwnedHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING,
                                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        // The loop ends on success, on any error but ERROR_PIPE_BUSY, or when a two-second wait
        // for a free instance fails, so there are at most three opens.
        if (pipe || GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 2000)) {
            break;
        }
    }
    // With no pipe reached, trouble_ stays empty, as Trouble() promises.
    if (!pipe) {
        return;
    }
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe.Get(), &server)) {
        trouble_ = "cannot tell which process serves the pipe of process " + std::to_string(pid) +
                   " (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    if (server != pid) {
        trouble_ = "the pipe " + WideToUtf8(name) + " is served by " + Named(server) +
                   ", not by the simulator in process " + std::to_string(pid);
        return;
    }
    if (trust == Trust::ServerAndModule && !HasSimulator(pid, trouble_)) {
        return;
    }
    // pipe_ is set only after every check passes, so any failed check leaves Connected() false.
    pipe_ = std::move(pipe);
}

std::optional<std::string> SimClient::Ask(std::string_view request) {
    // A request with a line break is refused before anything is written, since it would split into
    // two lines.
    if (!pipe_ || !sim::IsOneLine(request)) {
        return std::nullopt;
    }
    // Each request takes the next tag, starting at 1, so replies can be matched to requests.
    const std::uint32_t tag = nextTag_++;
    const std::string line = sim::WithTag(tag, request) + "\n";
    DWORD written = 0;
    if (!WriteFile(pipe_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
        return std::nullopt;
    }
    char buffer[256];
    for (;;) {
        // Lines already buffered by an earlier call are checked before anything more is read from
        // the pipe.
        const std::size_t end = unread_.find('\n');
        if (end != std::string::npos) {
            std::string reply = unread_.substr(0, end);
            unread_.erase(0, end + 1);
            if (!reply.empty() && reply.back() == '\r') {
                reply.pop_back();
            }
            const sim::Tagged tagged = sim::SplitTag(reply);
            if (tagged.tag == tag) {
                return std::string(tagged.body);
            }
            // Smaller tags belong to earlier requests whose replies came late; they are dropped,
            // and reading continues.
            if (tagged.tag && *tagged.tag < tag) {
                // The late reply of an earlier request: not this one's.
                continue;
            }
            // Untagged, or ahead of its request: the pipe is out of step.
            pipe_.Reset();
            return std::nullopt;
        }
        DWORD got = 0;
        // A failed read or zero bytes returns nullopt; bytes already buffered stay in unread_.
        if (!ReadFile(pipe_.Get(), buffer, sizeof buffer, &got, nullptr) || got == 0) {
            return std::nullopt;
        }
        unread_.append(buffer, got);
    }
}
