/*
 * Runs the checker as the parent: it reads the options, refuses a file it cannot check, then runs
 * the checks group by group, each group in a child process of this same program. Each child is
 * started suspended inside a job object of its own and read through a pipe, whose lines a reader
 * thread hands to ChildMessages. When a child dies during a check, that check fails, the export it
 * names is avoided from then on, and the checks still without a result run again in a fresh child.
 * Rows print in report order as soon as each is known.
 */
#include "checker/win/Parent.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "drvtest_version.h"

#include <windows.h>

#include "checker/core/Analysis.h"
#include "checker/core/Attribution.h"
#include "checker/win/CodeWatch.h"
#include "checker/core/CheckTable.h"
#include "checker/core/ChildMessages.h"
#include "checker/win/Child.h"
#include "checker/core/CommandLine.h"
#include "contract/DriverFile.h"
#include "contract/DriverText.h"
#include "checker/core/Options.h"
#include "checker/win/Output.h"
#include "contract/PeImage.h"
#include "checker/core/Protocol.h"
#include "contract/Report.h"
#include "checker/win/System.h"
#include "helpers/ExceptionName.h"
#include "helpers/Hex.h"
#include "helpers/SystemMessage.h"
#include "helpers/Ansi.h"
#include "helpers/Error.h"
#include "helpers/Locale.h"
#include "helpers/LoginSettings.h"
#include "helpers/OwnedHandle.h"
#include "helpers/Numbers.h"
#include "helpers/u_Helpers.h"

namespace {

constexpr DWORD kStartUpMs = 30000;
// Only this much of the file's start is read for its PE header; a shorter file yields a shorter
// head, cut to what ReadFile returned.
constexpr std::size_t kHeadBytes = 64 * 1024;

#if defined(_WIN64)
// The child loads the driver into itself, so a driver is accepted only for the machine this build
// of the checker runs as.
constexpr std::uint16_t kOwnMachine = kMachineAmd64;
constexpr const char* kOwnBitness = "64-bit";
#else
constexpr std::uint16_t kOwnMachine = kMachineI386;
constexpr const char* kOwnBitness = "32-bit";
#endif

using Handle = OwnedHandle;

// A failure that stops the run before any check: exit code 2.
class CannotRun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// GetModuleFileNameW returns the full buffer size when it had to truncate, so the buffer doubles
// until the name fits: 260 characters, then 520, and so on. An n below the size means the name and
// its terminator fit, and the resize drops the terminator.
std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The first call, with no buffer, returns the length needed including the terminator; the second
// returns the length written without it, which the resize keeps. If the first call fails, the path
// is used as given.
std::wstring FullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return path;
    }
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(m);
    return full;
}

// Refuses, before anything loads it, a file the checker cannot check.
void CheckFile(const std::wstring& path) {
    const std::string shown = WideToUtf8(path);
    // The tests go from most general to most specific: it exists, is not a folder, opens, reads,
    // is a PE file, is a DLL, and matches the checker's machine. The first that fails throws
    // CannotRun, whose exit code is 2.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            throw CannotRun(shown + ": no such file: give the path of the driver DLL");
        }
        throw CannotRun(shown + ": " + SystemMessage(error));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw CannotRun(shown + ": a folder, not a file: give the path of the DLL");
    }
    // Shared for reading and writing, so a file another process still has open for writing can be
    // read.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        throw CannotRun(shown + ": cannot be read: " + SystemMessage(GetLastError()));
    }
    std::string head(kHeadBytes, '\0');
    DWORD read = 0;
    if (!ReadFile(file.Get(), head.data(), static_cast<DWORD>(head.size()), &read, nullptr)) {
        throw CannotRun(shown + ": cannot be read: " + SystemMessage(GetLastError()));
    }
    head.resize(read);
    const PeInfo info = ReadPeHeader(head);
    if (info.kind == PeKind::NotPe) {
        throw CannotRun(shown + ": not a Windows DLL: " + info.problem);
    }
    if (info.kind == PeKind::NotDll) {
        throw CannotRun(shown + ": a program, not a DLL");
    }
    if (info.machine != kOwnMachine) {
        // When OtherBitnessAdvice has something to say for this machine, that advice replaces the
        // generic refusal below.
        const std::string advice =
            OtherBitnessAdvice(info.machine, "DrvCheck.exe", DRVTEST_VERSION_STRING);
        if (!advice.empty()) {
            throw CannotRun(advice);
        }
        throw CannotRun("this driver is built for " + MachineName(info.machine) +
                        ": DrvCheck checks 32-bit and 64-bit x86 drivers");
    }
}

// Whether DrvCheck itself runs in a job object, and whether that job lets
// the processes it starts leave it.
enum class OuterJob { None, AllowsBreakaway, LeavesSilently, Confines };

// A failed IsProcessInJob counts as no job. A job whose limits cannot be read is treated as the
// strictest case, one no process may leave.
OuterJob FindOuterJob() {
    BOOL inJob = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) {
        return OuterJob::None;
    }
    JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
    // No handle: the job this process is in.
    if (!QueryInformationJobObject(nullptr, JobObjectBasicLimitInformation, &limits, sizeof limits,
                                   nullptr)) {
        return OuterJob::Confines;
    }
    // Checked before plain breakaway: with silent breakaway the child leaves the outer job without
    // asking, so RunChildProcess adds no breakaway flag for it.
    if (limits.LimitFlags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) {
        return OuterJob::LeavesSilently;
    }
    return (limits.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) ? OuterJob::AllowsBreakaway
                                                               : OuterJob::Confines;
}

// Lines from the child's pipe, read on a thread of their own so that the
// parent can wait for the child, a line or its deadline at once.
class LineReader {
public:
    explicit LineReader(HANDLE pipe)
        : pipe_(pipe), thread_(CreateThread(nullptr, 0, &LineReader::Main, this, 0, nullptr)) {}
    // Cancelling the blocked ReadFile makes Read end and set ended_. The loop repeats every 100 ms
    // until the thread is gone, because that thread still uses this object.
    ~LineReader() {
        // A process the driver started may still hold the pipe's other end.
        while (thread_.Valid() && WaitForSingleObject(thread_.Get(), 100) == WAIT_TIMEOUT) {
            CancelSynchronousIo(thread_.Get());
        }
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Waits up to ms for a line; false on timeout or at the end.
    bool Next(std::string& line, DWORD ms) {
        // The lock is held throughout, and SleepConditionVariableSRW releases it while waiting, so
        // Read can queue lines meanwhile. With ms of 0, only a line already queued is returned.
        Locked hold(lock_);
        const double end = NowMs() + ms;
        while (lines_.empty() && !ended_) {
            const double now = NowMs();
            // A timeout from SleepConditionVariableSRW also ends the wait. The + 1 rounds up, so
            // 0.4 ms left still waits 1 ms rather than 0.
            if (now >= end || !SleepConditionVariableSRW(&changed_, &lock_,
                                                         static_cast<DWORD>(end - now) + 1, 0)) {
                break;
            }
        }
        // Lines queued before the end are still handed out after it; false only when none is left.
        if (lines_.empty()) {
            return false;
        }
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }
    bool Ended() {
        // True only once the pipe has ended and every line has been taken, so stopping on it loses
        // no output.
        Locked hold(lock_);
        return ended_ && lines_.empty();
    }
    // Waits until the pipe has ended (every writer gone), up to ms.
    bool WaitEnded(DWORD ms) {
        // May return true while lines are still queued; the caller drains them with Next.
        Locked hold(lock_);
        const double end = NowMs() + ms;
        while (!ended_ && NowMs() < end) {
            SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(end - NowMs()) + 1, 0);
        }
        return ended_;
    }

private:
    // Holds the lock exclusively for the enclosing scope.
    class Locked {
    public:
        explicit Locked(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
        ~Locked() { ReleaseSRWLockExclusive(&lock_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        SRWLOCK& lock_;
    };

    // Thread entry point; the object outlives the thread because the destructor waits for it.
    static DWORD WINAPI Main(void* self) {
        static_cast<LineReader*>(self)->Read();
        return 0;
    }
    // Only text ended by a newline becomes a line; the rest waits in partial for the next read.
    void Read() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            DWORD read = 0;
            // ReadFile fails once every write end is closed, or when the destructor cancels it;
            // either ends the loop.
            if (!ReadFile(pipe_, buffer, sizeof buffer, &read, nullptr) || read == 0) {
                break;
            }
            partial.append(buffer, read);
            std::size_t at = 0;
            // For partial holding a, newline, bc, newline, d: the lines a and bc are queued, at
            // stops at 5, and the erase leaves d.
            for (std::size_t nl; (nl = partial.find('\n', at)) != std::string::npos; at = nl + 1) {
                // The lock is taken per line and waiters are woken at each, so Next can hand out a
                // line while the rest of the buffer is still being split.
                Locked hold(lock_);
                lines_.push_back(partial.substr(at, nl - at));
                WakeAllConditionVariable(&changed_);
            }
            partial.erase(0, at);
        }
        // Set under the lock and broadcast, so Next and WaitEnded return from any wait.
        Locked hold(lock_);
        ended_ = true;
        WakeAllConditionVariable(&changed_);
    }

    HANDLE pipe_;
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::deque<std::string> lines_;
    bool ended_ = false;
    Handle thread_; // last: it starts reading at once
};

// Results, facts, driver texts and the exports to avoid persist across every child process of the
// run; each child only adds to them.
class Parent {
public:
    Parent(std::wstring exe, std::wstring dll, const Options& options, std::int64_t amount,
           char separator, std::function<void(const CheckResult&)> print)
        : exe_(std::move(exe)), dll_(std::move(dll)), options_(options), amount_(amount),
          separator_(separator), print_(std::move(print)) {}

    // Runs every check; the results in the order of kChecks.
    std::vector<CheckResult> Run(RunSummary& summary);
    // What has a result so far, in that order; the rest "not checked".
    std::vector<CheckResult> SoFar(const std::string& why) const;

private:
    ChildReport RunChildProcess(const std::vector<std::string>& checks,
                                const std::vector<std::string>& avoid);
    void RunGroup(std::vector<std::string> checks);
    bool JudgedBeforeRelease(const std::string& check);
    void Set(const std::string& check, Verdict verdict, const std::string& reason,
             std::vector<std::string> observed = {});
    void Flush();

    std::wstring exe_;
    std::wstring dll_;
    const Options& options_;
    std::int64_t amount_;
    char separator_;
    std::function<void(const CheckResult&)> print_;
    std::size_t printed_ = 0; // rows of kChecks printed so far
    std::map<std::string, CheckResult> results_;
    // Facts the children reported, by key; a later child's value for a key replaces an earlier
    // one.
    std::map<std::string, std::string> facts_;
    std::vector<std::pair<std::string, std::string>> texts_;
    // Exports that killed an earlier child; each later child is told to leave them uncalled.
    std::vector<std::string> avoid_;
    // When the child's current check began, as ChildMessages reported it; used for the seconds of
    // a check the child died in.
    double checkStart_ = 0;
};

// Replaces any earlier result for check, so a verdict the child sent can be overwritten by a
// failure for its death.
void Parent::Set(const std::string& check, Verdict verdict, const std::string& reason,
                 std::vector<std::string> observed) {
    CheckResult& result = results_[check];
    result.name = check;
    result.verdict = verdict;
    result.reason = reason;
    result.observed = std::move(observed);
    Flush();
}

// Rows go out in report order as soon as each is known, so a long run shows
// its progress.
void Parent::Flush() {
    // Prints only the unbroken run of known rows from printed_. With results for the first and
    // third checks but not the second, only the first prints, and the third waits.
    while (printed_ < kCheckCount && results_.count(kChecks[printed_].name)) {
        // The name is taken from kChecks, so the row carries the table's spelling.
        CheckResult row = results_.at(kChecks[printed_].name);
        row.name = kChecks[printed_].name;
        print_(row);
        ++printed_;
    }
}

// Builds the list without recording anything: a check with no result appears as Skip with why.
std::vector<CheckResult> Parent::SoFar(const std::string& why) const {
    std::vector<CheckResult> ordered;
    for (const CheckInfo& check : kChecks) {
        const char* name = check.name;
        auto it = results_.find(name);
        CheckResult result;
        if (it == results_.end()) {
            result.verdict = Verdict::Skip;
            result.reason = why;
        } else {
            result = it->second;
        }
        result.name = name;
        ordered.push_back(result);
    }
    return ordered;
}

ChildReport Parent::RunChildProcess(const std::vector<std::string>& checks,
                                    const std::vector<std::string>& avoid) {
    // Both pipe ends start inheritable; the read end is made private right after, so only the
    // write end can reach the child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(readEnd.Out(), writeEnd.Out(), &inherit, 0)) {
        throw CannotRun("cannot make a pipe to the check's process: " +
                        SystemMessage(GetLastError()));
    }
    SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    // The driver's own output must not mix into the report.
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr));

    // Everything the child needs travels on its command line, including the value of the inherited
    // write handle.
    ChildPlan plan;
    plan.dllPath = dll_;
    plan.checks = checks;
    plan.avoid = avoid;
    plan.timeoutMs = options_.timeoutMs;
    plan.cycles = options_.cycles;
    plan.amount = amount_;
    plan.amountText = options_.amountText;
    plan.decimal = separator_;
    std::wstring commandLine = QuoteArgument<wchar_t>(exe_) + L" " + Utf8ToWide(kChildOption);
    for (const std::string& arg : ChildArguments(plan, writeEnd.Get())) {
        commandLine += L" " + QuoteArgument<wchar_t>(Utf8ToWide(arg));
    }

    // The child inherits its pipe and the null device, and nothing else the
    // caller (a build agent, say) left inheritable.
    HANDLE inherited[] = {writeEnd.Get(), nul.Get()};
    SIZE_T attributeBytes = 0;
    // This first call only reports the size the list needs. It fails by design, so its result is
    // not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
    std::vector<unsigned char> attributeBuffer(attributeBytes);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes)) {
        throw CannotRun("cannot prepare the check's process: " + SystemMessage(GetLastError()));
    }
    // Deletes the list on every way out, including each throw below.
    struct AttributeListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListOwner() { DeleteProcThreadAttributeList(list); }
    } attributeOwner{attributes};
    // Limits inheritance to the two handles in inherited; bInheritHandles must still be TRUE for
    // those to pass.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        throw CannotRun("cannot prepare the check's process: " + SystemMessage(GetLastError()));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // All three standard handles go to the null device; the child reports only through the pipe.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.Get();
    startup.StartupInfo.hStdOutput = nul.Get();
    startup.StartupInfo.hStdError = nul.Get();
    startup.lpAttributeList = attributes;
    // As the console runs when started from the driver's folder: a driver
    // that opens a file by a relative name finds it.
    const std::wstring folder = dll_.substr(0, dll_.find_last_of(L"\\/") + 1);
    // A build agent may run DrvCheck in a job of its own. Where that job lets
    // a process leave it, the child starts outside it and gets a job of its
    // own on every system; elsewhere the child's job is a second one, which
    // only Windows 8 and later can give.
    const OuterJob outer = FindOuterJob();
    // Started suspended so that it is in the job before any of its code, or the driver's, can run.
    DWORD creation = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    // Breakaway is requested only where the outer job allows it on request; with silent breakaway
    // the child leaves anyway.
    if (outer == OuterJob::AllowsBreakaway) {
        creation |= CREATE_BREAKAWAY_FROM_JOB;
    }
    PROCESS_INFORMATION info{};
    // folder is the path up to and including its last separator. A path with none gives npos + 1,
    // that is 0, so folder is empty and the child keeps this process's current directory.
    if (!CreateProcessW(exe_.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creation, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
        throw CannotRun("cannot start the check's process: " + SystemMessage(GetLastError()));
    }
    // Owned from here, so both handles close on every way out.
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Killing the job ends the child and everything it started; an
    // unhandled exception ends it at once, so that no error report holds a
    // dying child until it reads as a hang (a fail-fast end bypasses this:
    // the child turns the reporting window off for itself).
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    // If any step fails, the suspended child is ended before it has run any code.
    if (!job.Valid() ||
        !SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
        !AssignProcessToJobObject(job.Get(), process.Get())) {
        const DWORD error = GetLastError();
        TerminateProcess(process.Get(), 1);
        if (outer == OuterJob::Confines) {
            throw CannotRun(
                "DrvCheck runs in a job object of its caller's (a build agent's, say) that lets "
                "no process leave it, and this system cannot put the check's process into a job "
                "of its own inside it (Windows 7 and older cannot), so nothing it starts could be "
                "ended with it: " +
                SystemMessage(error) +
                "; let the caller's job allow breakaway, or run DrvCheck outside it");
        }
        throw CannotRun("cannot put the check's process into a job object, so nothing it starts "
                        "could be ended with it: " +
                        SystemMessage(error));
    }
    // Resumed only now that the job holds it.
    ResumeThread(thread.Get());
    // The parent drops its copy of the write end, so the pipe ends once the child and whatever
    // inherited from it have closed theirs. While this copy stayed open, Read would never see the
    // end.
    writeEnd.Reset();
    // Declared after process and job, so it is destroyed before them and its thread is gone first.
    LineReader reader(readEnd.Get());

    ChildMessages messages(options_.timeoutMs, kStartUpMs, NowMs());
    // Ends the job and so every process in it, ends the child directly as well, and waits up to 5
    // seconds for it to go.
    auto kill = [&] {
        TerminateJobObject(job.Get(), 1);
        TerminateProcess(process.Get(), 1);
        WaitForSingleObject(process.Get(), 5000);
    };
    // The loop leaves in three ways: the report says done, the child exited or its pipe ended, or
    // the deadline passed.
    for (;;) {
        std::string line;
        const double deadline = messages.Deadline();
        const double now = NowMs();
        // Waits at most 50 ms for a line, so that exit and deadline are checked in between. With
        // the deadline 30 ms away it waits 30; once past it, 0.
        const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(std::min(deadline - now, 50.0));
        if (reader.Next(line, wait)) {
            messages.Take(line, NowMs());
            if (messages.Report().done) {
                break;
            }
            continue;
        }
        const bool exited = WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
        if (exited || reader.Ended()) {
            // The rest of what it wrote before it went.
            reader.WaitEnded(500);
            while (reader.Next(line, 0)) {
                messages.Take(line, NowMs());
            }
            if (messages.Report().done) {
                break;
            }
            // A child that ended without saying done gets up to 2 seconds to finish exiting, and
            // its exit code goes to ChildMessages.
            WaitForSingleObject(process.Get(), 2000);
            DWORD code = 0;
            GetExitCodeProcess(process.Get(), &code);
            messages.Ended(code);
            kill();
            break;
        }
        // No line, no exit, and the deadline passed: the child is ended and reported as hung.
        if (NowMs() >= deadline) {
            kill();
            messages.Hung();
            break;
        }
    }
    checkStart_ = messages.CheckStartMs();
    // Whatever the child started goes with it.
    kill();
    return std::move(messages.Report());
}

// The floating-point row from what the child judged before the release,
// when it died in the release: only PelvarFree's own part is missing.
bool Parent::JudgedBeforeRelease(const std::string& check) {
    // The fact is the verdict word, a space and the reason, as SendFloatingPointSoFar sends it.
    // WARN followed by a reason becomes Warn with that reason plus the note below.
    const auto fact = facts_.find(std::string(kFactFloatingPointSoFar));
    if (fact == facts_.end()) {
        return false;
    }
    const std::string& said = fact->second;
    const std::size_t space = said.find(' ');
    const std::string word = said.substr(0, space);
    // Any other word maps to Skip; that, like a fact with no space, means no usable verdict.
    const Verdict verdict = word == "WARN"   ? Verdict::Warn
                            : word == "FAIL" ? Verdict::Fail
                            : word == "PASS" ? Verdict::Pass
                                             : Verdict::Skip;
    if (verdict == Verdict::Skip || space == std::string::npos) {
        return false;
    }
    Set(check, verdict,
        said.substr(space + 1) + "; PelvarFree itself not judged: the checker's process ended "
                                 "during release");
    return true;
}

void Parent::RunGroup(std::vector<std::string> checks) {
    // Each round runs the checks still without a result in a new child. A death gives its check a
    // Fail, so every round that does not return shrinks the list by at least one. For checks A, B
    // and C, where the child dies in B after A finished, B fails and the next round runs only C.
    while (!checks.empty()) {
        ChildReport report = RunChildProcess(checks, avoid_);
        // Only checks the child reported as finished are copied.
        for (const std::string& name : report.finished) {
            results_[name] = report.results[name];
        }
        Flush();
        for (auto& [key, value] : report.facts) {
            facts_[key] = value;
        }
        texts_.insert(texts_.end(), report.texts.begin(), report.texts.end());
        // A child that finished the whole group ends it.
        if (report.done) {
            return;
        }
        // The check the death belongs to fails with it; the rest run in a
        // fresh child, which leaves the export that did it alone.
        std::optional<Death> death = report.death;
        if (!death) {
            // It died before it began a check: the first that has no result.
            for (const std::string& check : checks) {
                if (!results_.count(check)) {
                    death = Death{check, "the check's process ended before it began", {}, false};
                    break;
                }
            }
        }
        // No death and no check left without a result: nothing more to run.
        if (!death) {
            return;
        }
        std::vector<std::string> observed = report.history;
        // When the child died after sending the check's result, that earlier verdict is kept at
        // the head of the observed lines before the failure replaces it.
        if (death->afterResult && results_.count(death->check)) {
            observed.insert(
                observed.begin(),
                "its result was: " + std::string(VerdictWord(results_[death->check].verdict)) +
                    " " + results_[death->check].reason);
        }
        // Counted from when the child began the check that died, not from the start of the run.
        const double seconds = (NowMs() - checkStart_) / 1000.0;
        Set(death->check, Verdict::Fail, death->reason, observed);
        results_[death->check].seconds = seconds;
        // A death while loading leaves nothing to retry: every other check of the group is
        // skipped.
        if (death->check == CheckName(CheckId::Load)) {
            for (const std::string& check : checks) {
                if (!results_.count(check)) {
                    Set(check, Verdict::Skip, "not checked: loading the library did not come back");
                }
            }
            return;
        }
        // A driver's own thread can end any new child whichever export is avoided, so the rest are
        // skipped instead of retried.
        if (death->driverThread) {
            const std::string why = "a thread of the driver's ended the checker's process during " +
                                    death->check + " (see " + death->check + ")";
            for (const std::string& check : checks) {
                if (results_.count(check)) {
                    continue;
                }
                // Only the floating-point row may still be judged, from what the child sent before
                // the release.
                if (check == CheckName(CheckId::FloatingPoint) &&
                    death->check == CheckName(CheckId::Release) && JudgedBeforeRelease(check)) {
                    continue;
                }
                Set(check, Verdict::Skip, "not checked: " + why);
            }
            return;
        }
        // The export is added once; every later child leaves it uncalled.
        if (!death->avoid.empty() &&
            std::find(avoid_.begin(), avoid_.end(), death->avoid) == avoid_.end()) {
            avoid_.push_back(death->avoid);
        }
        std::vector<std::string> rest;
        for (const std::string& check : checks) {
            if (!results_.count(check)) {
                rest.push_back(check);
            }
        }
        checks = rest;
    }
}

std::vector<CheckResult> Parent::Run(RunSummary& summary) {
    const double start = NowMs();
    // Names of one group, in kChecks order.
    auto group = [](CheckGroup g) {
        std::vector<std::string> names;
        for (const CheckInfo& check : kChecks) {
            if (check.group == g) {
                names.emplace_back(check.name);
            }
        }
        return names;
    };
    auto skipAll = [&](CheckGroup g, const std::string& why) {
        for (const std::string& name : group(g)) {
            Set(name, Verdict::Skip, why);
        }
    };
    // The shared group runs first; whether loading passed decides the rest.
    RunGroup(group(CheckGroup::Shared));
    const std::string load = CheckName(CheckId::Load);
    // Loaded means a Load result exists and is not Fail, so a Warn still lets the later groups
    // run.
    const bool loaded = results_.count(load) && results_[load].verdict != Verdict::Fail;
    if (options_.quick) {
        skipAll(CheckGroup::Cycles, "skipped (--quick)");
        skipAll(CheckGroup::Flood, "skipped (--quick)");
    } else if (!loaded) {
        skipAll(CheckGroup::Cycles, "not checked: the library did not load");
        skipAll(CheckGroup::Flood, "not checked: the library did not load");
    } else {
        RunGroup(group(CheckGroup::Cycles));
        // A missing fact reads as an empty string, which atoll takes as 0. So the flood group is
        // skipped unless a child reported more than 0 callbacks from outside its calls.
        if (std::atoll(facts_["outside-callbacks"].c_str()) > 0) {
            RunGroup(group(CheckGroup::Flood));
        } else {
            skipAll(CheckGroup::Flood,
                    "the driver called back only from inside its calls during the checks");
        }
    }
    // Rows that never got a result are recorded as not checked, which also lets Flush print every
    // remaining row.
    std::vector<CheckResult> ordered = SoFar("not checked");
    for (const CheckResult& result : ordered) {
        if (!results_.count(result.name)) {
            Set(result.name, result.verdict, result.reason);
        }
    }
    summary.driverTexts = texts_;
    summary.seconds = (NowMs() - start) / 1000.0;
    return ordered;
}

std::string UtcTime(std::uint32_t secondsSince1970) {
    // Seconds since 1970 become FILETIME's 100-nanosecond ticks since 1601. The added constant is
    // the gap between the two epochs in seconds, and 10000000 ticks make a second.
    const ULONGLONG ticks =
        (static_cast<ULONGLONG>(secondsSince1970) + 11644473600ULL) * 10000000ULL;
    FILETIME file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME t{};
    FileTimeToSystemTime(&file, &t);
    // Formed by hand: the C library's formatted output alone would add
    // several KiB to an exe that must stay small.
    const auto two = [](unsigned n) {
        // Keeps the last two decimal digits of n, so 7 gives 07; wYear / 100 followed by wYear
        // gives the year's four digits.
        return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
    };
    return two(t.wYear / 100) + two(t.wYear) + "-" + two(t.wMonth) + "-" + two(t.wDay) + " " +
           two(t.wHour) + ":" + two(t.wMinute) + ":" + two(t.wSecond) + " UTC";
}

// What a vendor needs to find the build that was checked.
void DescribeDriver(const std::wstring& dll, RunSummary& summary) {
    // Missing facts read as defaults: a size of 0, an empty hash shown as unknown, empty versions
    // as none, and a link time of 0 as unknown.
    const DriverFile file = ReadDriverFile(dll);
    const unsigned long long size = file.size.value_or(0);
    const std::string& sha = file.sha256;
    const std::string& fileVersion = file.fileVersion;
    const std::string& productVersion = file.productVersion;
    const PeInfo& info = file.pe;
    const std::string linked = info.linkTime ? UtcTime(info.linkTime) : "unknown";
    const std::string bitness = MachineName(info.machine);
    summary.details.push_back(GroupedNumber(static_cast<long long>(size)) + " bytes, SHA-256 " +
                              (sha.empty() ? "unknown" : sha));
    summary.details.push_back(
        "file version " + (fileVersion.empty() ? "none" : fileVersion) + ", product version " +
        (productVersion.empty() ? "none" : productVersion) + ", linked " + linked + ", " + bitness);
    summary.properties = {{"size", std::to_string(size)},
                          {"sha256", sha},
                          {"file-version", fileVersion.empty() ? "none" : fileVersion},
                          {"product-version", productVersion.empty() ? "none" : productVersion},
                          {"linked", linked},
                          {"bitness", bitness}};
}

// The settings the run read numbers and logged in with: a build agent's
// account has other ones than the technician's.
void DescribeRun(const Options& options, char separator, RunSummary& summary) {
    // The separator comes from --decimal when given, otherwise from the user's regional settings,
    // and the line says which.
    const std::string decimal = std::string("decimal separator '") + separator + "' (" +
                                (options.decimal ? "--decimal" : "the user's regional settings") +
                                ")";
    const bool overridden = LoginArgumentsOverridden();
    const std::string login =
        overridden ? "login arguments: the user's override (" + LoginSettingsPlace() + ")"
                   : std::string("login arguments: the defaults");
    summary.details.push_back(decimal + ", " + login);
    summary.properties.emplace_back("decimal-separator", std::string(1, separator));
    summary.properties.emplace_back("login-arguments", overridden ? "override" : "defaults");
    // The child is this program on this system: what the watch does here, it
    // does there. Said before any check, so that no verdict quietly depends
    // on the machine.
    const bool watchable = child::CodeWatchWorks();
    if (!watchable) {
        summary.details.push_back(kCodeUnwatchable);
    }
    summary.properties.emplace_back("code-watch", watchable ? "on" : "unavailable");
}

std::string VersionLine() {
    return std::string("DrvCheck ") + DRVTEST_VERSION_STRING + " (" + kOwnBitness + ")";
}

} // namespace

// Exit codes: 0 for help or version; 2 when the run cannot start or is stopped by CannotRun; 3
// when the checker itself fails; otherwise what ExitCodeFor makes of the results.
int RunParent(const std::vector<std::string>& args) {
    const ParsedCommandLine parsed = ParseCommandLine(args);
    if (!parsed.error.empty()) {
        WriteStderr("DrvCheck: " + parsed.error + " (DrvCheck --help lists the options)\n");
        return 2;
    }
    const Options& options = parsed.options;
    if (options.help) {
        WriteStdout(UsageText());
        return 0;
    }
    if (options.version) {
        WriteStdout(VersionLine() + "\n");
        return 0;
    }
    const char separator = options.decimal.value_or(ReadDecimalSeparator());
    try {
        std::int64_t amount = 0;
        try {
            // Parsed with the separator chosen above; a parse error becomes a CannotRun naming
            // --amount.
            amount = AmountFromValue(ReadNumber(options.amountText, separator));
        } catch (const Error& e) {
            throw CannotRun(std::string("--amount: ") + e.what());
        }
        // Both login arguments are read only for their errors, so a bad override stops the run
        // before any child starts.
        try {
            (void)FirstLoginArgument();
            (void)SecondLoginArgument();
        } catch (const Error& e) {
            throw CannotRun(e.what());
        }
        // A given path is made full, so the child loads it by full path and its working folder can
        // be cut from it; without a path, the driver is looked for beside the checker.
        const std::wstring dll = options.dllPath ? FullPath(Utf8ToWide(*options.dllPath))
                                                 : GetExeFolderW() + L"MurroTolvane.dll";
        if (!options.dllPath && GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
            throw CannotRun("no MurroTolvane.dll beside DrvCheck.exe: copy DrvCheck.exe into the "
                            "driver's folder, or give the driver's path");
        }
        CheckFile(dll);
        Handle junit;
        // The report file is created, and emptied, before any check runs, so an unwritable path
        // stops the run early.
        if (options.junitPath) {
            junit = Handle(CreateFileW(Utf8ToWide(*options.junitPath).c_str(), GENERIC_WRITE, 0,
                                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!junit.Valid()) {
                throw CannotRun("cannot write the JUnit report to '" + *options.junitPath +
                                "': " + SystemMessage(GetLastError()));
            }
        }
        RunSummary summary;
        summary.checker = VersionLine();
        summary.dllPath = WideToUtf8(dll);
        DescribeDriver(dll, summary);
        DescribeRun(options, separator, summary);
        WriteStdout(FormatReportHead(summary));
        // Rewrites the whole file from its start each time it is called, and throws CannotRun when
        // the write fails or falls short.
        auto writeJUnit = [&](const std::vector<CheckResult>& results) {
            if (!junit.Valid()) {
                return;
            }
            const std::string xml = FormatJUnit(summary, results);
            DWORD written = 0;
            SetFilePointer(junit.Get(), 0, nullptr, FILE_BEGIN);
            SetEndOfFile(junit.Get());
            if (!WriteFile(junit.Get(), xml.data(), static_cast<DWORD>(xml.size()), &written,
                           nullptr) ||
                written != xml.size()) {
                throw CannotRun("cannot write the JUnit report to '" + *options.junitPath +
                                "': " + SystemMessage(GetLastError()));
            }
        };
        const double start = NowMs();
        // The child is started from this same executable.
        Parent parent(ModulePath(), dll, options, amount, separator,
                      [](const CheckResult& row) { WriteStdout(FormatCheckLine(row)); });
        std::vector<CheckResult> results;
        try {
            results = parent.Run(summary);
        } catch (const std::exception& e) {
            // Cut short: the JUnit file still says what ran.
            summary.seconds = (NowMs() - start) / 1000.0;
            results = parent.SoFar("not checked: the run was cut short");
            // CannotRun gives exit code 2 and anything else 3; either way the partial results are
            // written first.
            const bool cannotRun = dynamic_cast<const CannotRun*>(&e) != nullptr;
            try {
                writeJUnit(results);
            } catch (const CannotRun&) {
                // The first failure is the one to report.
            }
            WriteStderr(std::string(cannotRun ? "DrvCheck: " : "DrvCheck itself failed: ") +
                        e.what() + "\n");
            return cannotRun ? 2 : 3;
        }
        WriteStdout(FormatReportTail(summary, results));
        writeJUnit(results);
        const int code = ExitCodeFor(results);
        // Exit code 3 from the results means the checker failed inside a check; only the first
        // such check is named on the error stream.
        if (code == 3) {
            for (const CheckResult& result : results) {
                if (result.checkerError) {
                    WriteStderr("DrvCheck itself failed in " + result.name + ": " + result.reason +
                                "\n");
                    break;
                }
            }
        }
        return code;
    } catch (const CannotRun& e) {
        WriteStderr(std::string("DrvCheck: ") + e.what() + "\n");
        return 2;
    }
}
