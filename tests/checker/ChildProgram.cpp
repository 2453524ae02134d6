/*
 * Runs a console program with NUL as its input, the current environment merged with overrides, and
 * stdout and stderr on two pipes, each drained by a PipeReader thread so the child never blocks on
 * a full pipe. RunProgram builds the command line with QuoteArgument and the block with
 * EnvironmentBlock, waits up to the limit and terminates the child past it, then gives each reader
 * ten seconds before taking its text. ToUtf8 converts wide text for callers.
 */
#include "ChildProgram.h"

#include <windows.h>

#include <cwctype>
#include <map>
#include <utility>

#include "helpers/OwnedHandle.h"

namespace {

std::string LastErrorText(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

// Reads one pipe to its end on its own thread.
class PipeReader {
public:
    // The thread starts here and appends to text_ from then on, so text_ may only be read after
    // Finish.
    explicit PipeReader(OwnedHandle pipe) : pipe_(std::move(pipe)) {
        thread_ = OwnedHandle(CreateThread(nullptr, 0, &PipeReader::Main, this, 0, nullptr));
    }
    // Stopping first matters: the thread reads pipe_ and writes text_, which are destroyed after
    // this body.
    ~PipeReader() { Stop(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Waits for the end of the output; false when it did not come in time.
    // Either way the thread is gone afterwards, so the text can be taken.
    bool Finish(std::chrono::milliseconds limit) {
        // The thread ends once ReadFile fails or reads nothing, which happens when every write end
        // of the pipe is closed.
        if (WaitForSingleObject(thread_.Get(), static_cast<DWORD>(limit.count())) ==
            WAIT_OBJECT_0) {
            return true;
        }
        Stop();
        return false;
    }

    std::string Take() { return std::move(text_); }

private:
    void Stop() {
        // Nothing to stop when CreateThread failed or the thread has already ended.
        if (!thread_ || WaitForSingleObject(thread_.Get(), 0) == WAIT_OBJECT_0) {
            return;
        }
        // Ends the ReadFile the thread is blocked in, so its loop exits on the failed read.
        CancelSynchronousIo(thread_.Get());
        if (WaitForSingleObject(thread_.Get(), 2000) != WAIT_OBJECT_0) {
            // Blocked in a read that nothing ends: a failure path only.
            TerminateThread(thread_.Get(), 1);
            WaitForSingleObject(thread_.Get(), INFINITE);
        }
    }

    static DWORD WINAPI Main(void* self) {
        static_cast<PipeReader*>(self)->Read();
        return 0;
    }
    void Read() {
        char buffer[65536];
        DWORD n = 0;
        // The 64 KiB buffer lives on the reader thread's stack.
        while (ReadFile(pipe_.Get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            text_.append(buffer, n);
        }
    }

    OwnedHandle pipe_;
    std::string text_;
    OwnedHandle thread_;
};

// With the ignore-case flag, "Path" and "PATH" are one key, so an override replaces an inherited
// variable whatever its case.
struct CaseInsensitiveLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    }
};

// The current environment with the overrides, as CreateProcessW takes it:
// sorted, each "name=value" ended by a zero, the block by one more.
std::wstring EnvironmentBlock(const Environment& overrides) {
    std::map<std::wstring, std::wstring, CaseInsensitiveLess> variables;
    std::vector<std::wstring> hidden; // "=C:=C:\..." entries keep their place
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is zero-ended strings followed by an empty one; wcslen plus one steps past
        // each string's zero.
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            // The search starts at 1 so that the leading '=' of a "=C:=C:\..." entry is not taken
            // as the separator.
            const std::size_t equals = text.find(L'=', 1);
            if (text.front() == L'=' || equals == std::wstring::npos) {
                hidden.push_back(text);
            } else {
                // Of two inherited names that differ only in case, the later one wins.
                variables[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        variables[name] = value;
    }
    std::wstring result;
    for (const std::wstring& entry : hidden) {
        result += entry;
        result += L'\0';
    }
    for (const auto& [name, value] : variables) {
        result += name + L'=' + value;
        result += L'\0';
    }
    // Together with the zero after the last entry, this gives the double zero that ends the block.
    result += L'\0';
    return result;
}

bool MakePipe(OwnedHandle& readEnd, OwnedHandle& writeEnd) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(readEnd.Out(), writeEnd.Out(), &inherit, 0)) {
        return false;
    }
    // Only the child's end is inherited, or the pipe would never end.
    return SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

} // namespace

std::wstring QuoteArgument(const std::wstring& arg) {
    // An empty argument still gets quoted, as "", so that it is not lost.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    // The first call, with no buffer, returns the byte count; the second fills a string of that
    // size.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
    return result;
}

ProgramRun RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args,
                      const Environment& environment, std::chrono::milliseconds limit, void* job) {
    ProgramRun run;
    OwnedHandle outRead, outWrite, errRead, errWrite;
    if (!MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) {
        // started stays false; startError names the call and the value of GetLastError.
        run.startError = LastErrorText("CreatePipe");
        return run;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The child reads from NUL, so a program that reads its input gets end of file at once instead
    // of waiting.
    OwnedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));

    // The exe is quoted as the first argument too, since the C runtime takes argv[0] from the
    // command line.
    std::wstring commandLine = QuoteArgument(exe);
    for (const std::wstring& arg : args) {
        commandLine += L' ';
        commandLine += QuoteArgument(arg);
    }
    std::wstring block = EnvironmentBlock(environment);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.Get();
    startup.hStdOutput = outWrite.Get();
    startup.hStdError = errWrite.Get();
    PROCESS_INFORMATION info{};
    // A suspended start puts the child in the job before any of its code runs.
    const DWORD suspended = job ? CREATE_SUSPENDED : 0;
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | suspended, block.data(),
                        nullptr, &startup, &info)) {
        run.startError = LastErrorText("CreateProcessW");
        return run;
    }
    OwnedHandle process(info.hProcess);
    OwnedHandle thread(info.hThread);
    if (job) {
        if (!AssignProcessToJobObject(job, process.Get())) {
            run.startError = LastErrorText("AssignProcessToJobObject");
            // The suspended child is ended with 255, so it never runs outside the job.
            TerminateProcess(process.Get(), 255);
            return run;
        }
        ResumeThread(thread.Get());
    }
    run.started = true;
    // Ours closed, the pipes end when the program and whatever it started
    // have closed theirs.
    outWrite.Reset();
    errWrite.Reset();
    input.Reset();

    PipeReader out(std::move(outRead));
    PipeReader err(std::move(errRead));
    if (WaitForSingleObject(process.Get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        run.finished = true;
    } else {
        // Terminated with 255; the 10 s wait lets it end before its exit code is read.
        TerminateProcess(process.Get(), 255);
        WaitForSingleObject(process.Get(), 10000);
    }
    DWORD code = 0;
    // If the process still has not ended, this reads STILL_ACTIVE.
    GetExitCodeProcess(process.Get(), &code);
    run.exitCode = code;

    // The pipes stay open while a process the child started holds their write ends; Finish stops a
    // reader at the limit either way, so Take is always reached.
    const auto drain = std::chrono::seconds(10);
    const bool outEnded = out.Finish(drain);
    const bool errEnded = err.Finish(drain);
    run.outputHeldOpen = !outEnded || !errEnded;
    run.out = out.Take();
    run.err = err.Take();
    return run;
}
