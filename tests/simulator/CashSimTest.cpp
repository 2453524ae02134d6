// CashSim send and run against simulators in hosts of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

// Wraps a path in double quotes so that a path with spaces stays one argument on the command line.
std::wstring Quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

// Copies each wide unit into one char, so only ASCII text comes out as it went in.
std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// The control pipe name that the tests expect a simulator in process pid to serve; the impostor
// builds it the same way.
std::wstring PipeOf(DWORD pid) {
    return L"\\\\.\\pipe\\MurroTolvane-sim-" + std::to_wstring(pid);
}

// Any program of this user can make a pipe of a simulator's name first. This
// one does, in the test's own process, and answers "ok" to every line, as a
// program that means harm or a stale copy of something would.
class ImpostorPipe {
public:
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists. A limit of one
    // instance means this instance is the only one. Overlapped I/O lets the stop event break off
    // any wait. The thread starts in the body, after stop_ has been initialized.
    explicit ImpostorPipe(DWORD pid)
        : pipe_(CreateNamedPipeW(PipeOf(pid).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                     FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)) {
        if (pipe_) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    // Setting stop wakes Serve out of any wait, even with no client connected, so join returns.
    // Join runs before the members holding the pipe and the event are destroyed.
    ~ImpostorPipe() {
        SetEvent(stop_.Get());
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ImpostorPipe(const ImpostorPipe&) = delete;
    ImpostorPipe& operator=(const ImpostorPipe&) = delete;
    bool Made() const { return pipe_.Valid(); }

private:
    // Waits for an overlapped operation or stop; false for stop or failure.
    bool Wait(OVERLAPPED& o, DWORD& bytes) {
        // Index 0 is the operation's event, so only WAIT_OBJECT_0 means it finished. After stop or
        // a failed wait, the I/O is cancelled and waited out before o, which lives on the caller's
        // stack, goes away.
        const HANDLE waits[] = {o.hEvent, stop_.Get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_.Get(), &o);
            GetOverlappedResult(pipe_.Get(), &o, &bytes, TRUE);
            return false;
        }
        // The event is already signalled, so a result read that does not block gives the byte
        // count.
        return GetOverlappedResult(pipe_.Get(), &o, &bytes, FALSE) != 0;
    }
    void Serve() {
        // One manual-reset event serves connect, read and write in turn. Starting each overlapped
        // operation resets it.
        OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        while (WaitForSingleObject(stop_.Get(), 0) == WAIT_TIMEOUT) {
            OVERLAPPED o{};
            o.hEvent = event.Get();
            DWORD bytes = 0;
            // Only a pending connect is waited for. Any other failure, such as
            // ERROR_PIPE_CONNECTED for a client that came first, goes on to the read.
            if (!ConnectNamedPipe(pipe_.Get(), &o)) {
                const DWORD error = GetLastError();
                if (error == ERROR_IO_PENDING && !Wait(o, bytes)) {
                    return;
                }
            }
            // Bytes of the current line. They are kept across reads because a line can arrive
            // split over several of them.
            std::string pending;
            for (;;) {
                char buffer[256];
                OVERLAPPED r{};
                r.hEvent = event.Get();
                DWORD got = 0;
                if (!ReadFile(pipe_.Get(), buffer, sizeof buffer, nullptr, &r) &&
                    GetLastError() != ERROR_IO_PENDING) {
                    break;
                }
                // A failed wait or a read of zero bytes, for example when the client closes its
                // end, ends this client's session.
                if (!Wait(r, got) || got == 0) {
                    break;
                }
                for (DWORD i = 0; i < got; ++i) {
                    if (buffer[i] != '\n') {
                        pending += buffer[i];
                        continue;
                    }
                    // The tag back as a real simulator would, then "ok".
                    const std::size_t space = pending.find(' ');
                    // A line that starts with @ and holds a space carries a tag, and the tag is
                    // echoed first. "@7 jam 2000" gives "@7 ok jam 2000", and "jam 2000" gives "ok
                    // jam 2000".
                    const std::string tag = pending.rfind('@', 0) == 0 && space != std::string::npos
                                                ? pending.substr(0, space + 1)
                                                : "";
                    const std::string reply = tag + "ok " + pending.substr(tag.size()) + "\n";
                    pending.clear();
                    OVERLAPPED w{};
                    w.hEvent = event.Get();
                    DWORD written = 0;
                    if (!WriteFile(pipe_.Get(), reply.data(), static_cast<DWORD>(reply.size()),
                                   nullptr, &w) &&
                        GetLastError() != ERROR_IO_PENDING) {
                        break;
                    }
                    // Waits for the write to finish before the next byte, since w and reply belong
                    // to this iteration.
                    Wait(w, written);
                }
            }
            // Frees the single instance so that the next client can connect; the loop then checks
            // stop again.
            DisconnectNamedPipe(pipe_.Get());
        }
    }

    OwnedHandle pipe_;
    OwnedHandle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread thread_;
};

class CashSimTest : public ::testing::Test {
protected:
    // A host whose simulator has no random customer from the start: the
    // pieces in these tests come from insert steps alone, however slowly the
    // host runs. Its first status text is in status_.
    std::unique_ptr<Child>
    StartHost(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> settings = {}) {
        // Started without --wait, so the host loads the simulator at once. ExpectReady then reads
        // its status line and waits for ready.
        auto host = Launch(settings, false);
        ExpectReady(*host);
        return host;
    }
    // The same, waiting for Go() before it loads the simulator.
    std::unique_ptr<Child>
    Launch(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> settings, bool wait) {
        // The manual-customer scenario is written once per test and reused by every host that test
        // starts.
        if (manual_.empty()) {
            manual_ = WriteScenario("customer manual\n");
        }
        // The variables are set only while this scope lasts. The child takes its environment as it
        // stands when it is created.
        const ScopedEnvironment play(L"MURROTOLVANE_SCENARIO", manual_.c_str());
        std::vector<std::unique_ptr<ScopedEnvironment>> set;
        for (const auto& [name, value] : settings) {
            set.push_back(std::make_unique<ScopedEnvironment>(name, value));
        }
        auto host = std::make_unique<Child>(Quoted(BesideTestProgram(SIM_HOST)) + L" " +
                                                Quoted(BesideTestProgram(SIMULATOR_DLL)) +
                                                (wait ? L" --wait" : L""),
                                            wait);
        EXPECT_TRUE(host->Started());
        if (wait) {
            // With --wait the host prints waiting and holds off until go arrives on its input, so
            // it is started with an input pipe.
            EXPECT_EQ(host->ReadLine(), "waiting");
        }
        return host;
    }
    void ExpectReady(Child& host) {
        const std::string status = host.ReadLine();
        EXPECT_EQ(status.rfind("status ", 0), 0u) << status;
        // Keeps the text after the seven characters of "status ". The min keeps substr in range
        // for a shorter line, such as the empty line returned at end of output.
        status_ = status.substr(std::min<std::size_t>(status.size(), 7));
        EXPECT_TRUE(host.WaitForLine("ready"));
    }
    Finished CashSim(const std::wstring& arguments) {
        Child child(Quoted(BesideTestProgram(CASHSIM_EXE)) + L" " + arguments);
        EXPECT_TRUE(child.Started());
        // Finish reads the output until the pipe ends, then waits for the exit code.
        return child.Finish();
    }
    std::wstring TempName(const std::wstring& what) {
        wchar_t folder[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, folder);
        // The temp path from GetTempPathW ends in a backslash, so the name is appended directly.
        // The process id keeps simultaneous test runs apart.
        return std::wstring(folder) + L"cashsim-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               what;
    }
    std::wstring WriteScenario(const std::string& text) {
        // Numbered by the size of files_, so each file of a test gets a new name; TearDown deletes
        // them all.
        const std::wstring path = TempName(std::to_wstring(files_.size()) + L".txt");
        // The handle closes when file leaves scope, before the path is returned to be read.
        OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        files_.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const std::wstring& path : files_) {
            DeleteFileW(path.c_str());
        }
    }
    std::vector<std::wstring> files_;
    std::wstring manual_;
    std::string status_;
    ScopedEnvironment noPlayed_{L"MURROTOLVANE_PLAYED", nullptr};
};

TEST_F(CashSimTest, SendReportsEachReplyAndExitsByTheWorst) {
    // A process without a simulator: nothing to reach.
    EXPECT_EQ(
        CashSim(L"send --pid " + std::to_wstring(GetCurrentProcessId()) + L" \"jam 2000\"").code,
        2u);
    const auto host = StartHost();
    const std::wstring pid = std::to_wstring(host->Pid());
    // Named, so that a simulator of another program under the same Wine
    // server does not make the choice ambiguous.
    const std::wstring send = L"send --pid " + pid + L" ";
    struct Case {
        std::wstring arguments;
        DWORD code;
        std::string out;
    };
    // Each case gives the arguments, the exit code and the exact output; an empty out is not
    // compared. Exit 0 means every step was ok, 1 a failed, refused or unknown step, and 2 no
    // simulator reached or bad arguments. The cases share one host, so after jam 2000 the next
    // insert of 2000 takes none, and only after clear 2000 does one go in.
    const Case cases[] = {
        {send + L"\"customer manual\" \"jam 2000\"", 0, "ok customer manual\r\nok jam 2000\r\n"},
        {L"send --pid " + pid + L" \"insert 2000 x2\" \"expect inserted 2000\"", 1,
         "ok insert 2000 x2: 20 kr taken 0 of 2, 2 handed back, inserted 0,00 kr\r\n"
         "error FAILED expect inserted 2000: found 0,00 kr\r\n"},
        {send + L"\"clear 2000\" \"insert 2000\" \"jamm 2000\" \"expect count 2000 13\"", 1,
         "ok clear 2000\r\nok insert 2000 x1: 20 kr taken 1 of 1, inserted 20,00 kr\r\n"
         "error unknown step \"jamm\"\r\nok expect count 2000 13\r\n"},
        {send + L"\"count 50000 51\"", 1, "error the 500 kr unit holds at most 50 pieces\r\n"},
        {send + L"\"offline on\" \"insert 500\" \"offline off\"", 1,
         "ok offline on\r\nerror FAILED insert 500 x1: 5 kr taken 0 of 1: the unit is "
         "offline\r\nok offline off\r\n"},
        {L"send --pid 4000000000 \"jam 2000\"", 2, ""},
        {L"send --pid x \"jam 2000\"", 2, ""},
        {L"send", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.arguments));
        const Finished f = CashSim(c.arguments);
        EXPECT_EQ(f.code, c.code) << f.out;
        if (!c.out.empty()) {
            EXPECT_EQ(f.out, c.out);
        }
    }
    // Only the insert after clear 2000 went in, which is 20,00. The host's own output must show it
    // as a deposit.
    EXPECT_TRUE(host->WaitForLine("deposit 20,00")) << "the host's callback did not hear it";
}

// Two simulators and no --pid is ambiguous. The exit is 2, and the output lists each candidate by
// pid and host program.
TEST_F(CashSimTest, SendWithoutPidNeedsExactlyOneSimulator) {
    const auto first = StartHost();
    const auto second = StartHost();
    const Finished f = CashSim(L"send \"jam 2000\"");
    EXPECT_EQ(f.code, 2u);
    EXPECT_NE(f.out.find(std::to_string(first->Pid()) + " SimHost.exe"), std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find(std::to_string(second->Pid()) + " SimHost.exe"), std::string::npos)
        << f.out;
    EXPECT_EQ(CashSim(L"send --pid " + std::to_wstring(second->Pid()) + L" \"jam 2000\"").code, 0u);
}

TEST_F(CashSimTest, RunPlaysAFileAndExitsByItsChecks) {
    const auto host = StartHost();
    // Named, so that a simulator of another program under the same Wine
    // server does not make the choice ambiguous.
    const std::wstring pid = L" --pid " + std::to_wstring(host->Pid());
    struct Case {
        std::string scenario;
        DWORD code;
        std::string out;
    };
    // Output lines are numbered by scenario line. Comment, repeat and end lines print nothing, and
    // a repeat's rounds print its line again. Every ok expect counts as passed, and every failure,
    // inserts included, counts as failed. Counts carry over between cases: 3 pieces of 500 plus
    // the two inserted by the repeat give the 5 that the fourth case expects. A step that does not
    // parse refuses the whole file with 2.
    const Case cases[] = {
        {"customer manual\ncount 500 0\nexpect count 500 0\nexpect status Inloggad\n", 0,
         "1 ok\r\n2 ok\r\n3 ok\r\n4 ok\r\n2 passed, 0 failed\r\n"},
        // As the result file says it: what was found, the round in a repeat.
        {"count 500 3\n# a wrong count\nexpect count 500 4\nexpect count 500 3\n", 1,
         "1 ok\r\n3 FAILED found 3\r\n4 ok\r\n1 passed, 1 failed\r\n"},
        {"repeat 2\ninsert 500\nend\nexpect inserted 1000\nexpect paid 100\n", 1,
         "2 ok\r\n2 ok\r\n4 ok\r\n5 FAILED found 0,00 kr\r\n1 passed, 1 failed\r\n"},
        {"offline on\ninsert 500\noffline off\nexpect count 500 5\n", 1,
         "1 ok\r\n2 FAILED 5 kr taken 0 of 1: the unit is offline\r\n3 ok\r\n4 ok\r\n"
         "1 passed, 1 failed\r\n"},
        {"count 500 3\nexpect count 500 3 pieces\n", 2, ""},
        {"wait 0\nexpect status V\xE4xel\n", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const Finished f = CashSim(L"run " + Quoted(WriteScenario(c.scenario)) + pid);
        EXPECT_EQ(f.code, c.code) << f.out;
        if (!c.out.empty()) {
            EXPECT_EQ(f.out, c.out);
        }
    }
    EXPECT_EQ(CashSim(L"run nosuchfile.txt").code, 2u);
    const std::wstring large = WriteScenario(std::string(4 * 1024 * 1024 + 1, '#'));
    const Finished tooLarge = CashSim(L"run " + Quoted(large) + pid);
    EXPECT_EQ(tooLarge.code, 2u);
    EXPECT_EQ(tooLarge.out, Narrow(large) + ":0: the file is larger than 4 MiB\r\n");
    // The bad files ran nothing: the count is still the one before them.
    EXPECT_EQ(CashSim(L"send" + pid + L" \"expect count 500 5\"").code, 0u);
    const Finished version = CashSim(L"--version");
    EXPECT_EQ(version.code, 0u);
    EXPECT_EQ(version.out.rfind("CashSim ", 0), 0u) << version.out;
}

// The ways a script can be misled, each refused with exit code 2 and the
// process that is in the way named, or served side by side.
TEST_F(CashSimTest, CashSimTrustsOnlyItsSimulatorAndOneLineSteps) {
    // The impostor pipes live in this test process, so CashSim must name this id as the holder.
    const std::string self = std::to_string(GetCurrentProcessId());
    {
        SCOPED_TRACE("a pipe name held by another process");
        // Started with --wait, so the impostor can take the pipe name before the simulator loads.
        auto host = Launch({}, true);
        const ImpostorPipe impostor(host->Pid());
        ASSERT_TRUE(impostor.Made());
        // With go the host loads the simulator, which finds its pipe name taken and says so in its
        // status.
        host->Write("go\n");
        ExpectReady(*host);
        const std::string pipe = Narrow(PipeOf(host->Pid()));
        EXPECT_EQ(status_, "Control pipe " + pipe + " is held by process " + self +
                               ": CashSim cannot reach this simulator");
        const std::wstring pid = std::to_wstring(host->Pid());
        // Both send and run must refuse the impostor, so neither prints any of its ok replies.
        for (const std::wstring& command :
             {L"send --pid " + pid + L" \"expect count 100 999\"",
              L"run " + Quoted(WriteScenario("expect count 100 99\n")) + L" --pid " + pid}) {
            const Finished f = CashSim(command);
            EXPECT_EQ(f.code, 2u) << f.out;
            EXPECT_EQ(f.out, "CashSim: the pipe " + pipe + " is served by process " + self +
                                 " (cashsim_tests.exe), not by the simulator in process " +
                                 Narrow(pid) + "\r\n");
        }
    }
    {
        SCOPED_TRACE("a pipe of the right process id without a simulator");
        // The pipe name matches this process, but this process has no simulator loaded, and the
        // refusal must say so.
        const ImpostorPipe impostor(GetCurrentProcessId());
        ASSERT_TRUE(impostor.Made());
        const Finished f =
            CashSim(L"send --pid " + std::to_wstring(GetCurrentProcessId()) + L" \"jam 2000\"");
        EXPECT_EQ(f.code, 2u) << f.out;
        EXPECT_EQ(f.out, "CashSim: the pipe of process " + self +
                             " (cashsim_tests.exe) is not served by our simulator: that process "
                             "has no simulator loaded\r\n");
    }
    const auto host = StartHost();
    const std::wstring pid = std::to_wstring(host->Pid());
    {
        SCOPED_TRACE("an argument with a line break");
        // LF and CR are both refused, since a step holding either one spans more than one line.
        for (const std::wstring& step : {std::wstring(L"count 100 7\nexpect count 100 999"),
                                         std::wstring(L"count 100 7\rjam 100")}) {
            const Finished f = CashSim(L"send --pid " + pid + L" \"jam 500\" \"" + step + L"\"");
            EXPECT_EQ(f.code, 2u) << f.out;
            EXPECT_EQ(f.out, "CashSim: step 2 holds a line break or a zero byte; each step is one "
                             "argument of one line, nothing was sent\r\n");
        }
        // The 45 is still there, so count 100 7 from the refused commands never ran.
        EXPECT_EQ(CashSim(L"send --pid " + pid + L" \"expect count 100 45\" \"clear 500\"").out,
                  "ok expect count 100 45\r\nok clear 500\r\n")
            << "a step of a refused command went out";
    }
    {
        SCOPED_TRACE("two clients at once");
        // One client waits in an await; another is served meanwhile.
        Child waiting(Quoted(BesideTestProgram(CASHSIM_EXE)) + L" send --pid " + pid +
                      L" \"await PelvarReBegin 1\"");
        ASSERT_TRUE(waiting.Started());
        // Gives the first client time to connect and reach the await before the second one starts.
        Sleep(1000);
        const ULONGLONG start = GetTickCount64();
        const Finished f = CashSim(L"send --pid " + pid + L" \"jam 1000\" \"expect count 100 45\"");
        EXPECT_EQ(f.code, 0u) << f.out;
        EXPECT_EQ(f.out, "ok jam 1000\r\nok expect count 100 45\r\n");
        EXPECT_LT(GetTickCount64() - start, 20'000u) << "the second client waited for the first";
    }
    {
        SCOPED_TRACE("a silent client");
        const ULONGLONG start = GetTickCount64();
        // Connects to the control pipe and never writes. The send just after it must still be
        // served.
        OwnedHandle silent(CreateFileW(PipeOf(host->Pid()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(silent) << GetLastError();
        EXPECT_EQ(CashSim(L"send --pid " + pid + L" \"clear 1000\"").code, 0u);
        // PeekNamedPipe fails once the server has closed its end, which shows that the silent
        // client was let go.
        EXPECT_TRUE(WaitUntil(
            [&] {
                DWORD available = 0;
                return !PeekNamedPipe(silent.Get(), nullptr, 0, nullptr, &available, nullptr);
            },
            std::chrono::seconds(60)))
            << "the silent client was never let go";
        // The server's 15 s, less the tick counter's granularity.
        EXPECT_GE(GetTickCount64() - start, 14'000u) << "let go before it was silent for long";
    }
}

// The settings of two hosts on one state file: the first keeps the counts,
// the second says so and keeps none, and no count the first made is lost.
TEST_F(CashSimTest, TwoHostsOnOneStateFileLoseNoCount) {
    // Registered for deletion, and removed first so the first host starts with no state file.
    const std::wstring state = TempName(L"state.txt");
    files_.push_back(state);
    DeleteFileW(state.c_str());
    auto first = StartHost({{L"MURROTOLVANE_STATE", state.c_str()}});
    EXPECT_EQ(status_, "Inloggad");
    const auto second = StartHost({{L"MURROTOLVANE_STATE", state.c_str()}});
    // The second host names the process that keeps the file, and runs without it.
    EXPECT_EQ(status_, "State file " + Narrow(state) + " is kept by another simulator (process " +
                           std::to_string(first->Pid()) +
                           "); this one runs without it and keeps no counts");
    const std::wstring a = L"send --pid " + std::to_wstring(first->Pid());
    const std::wstring b = L"send --pid " + std::to_wstring(second->Pid());
    for (int round = 0; round < 5; ++round) {
        // ASSERT stops the test at the first failed send, since the counts checked at the end
        // would then mean nothing.
        ASSERT_EQ(CashSim(a + L" \"insert 100\"").code, 0u);
        ASSERT_EQ(CashSim(b + L" \"insert 100 x3\" \"count 200 0\"").code, 0u);
    }
    // The first goes; the next host reads its five coins from the file, and
    // nothing of the second's.
    first.reset();
    // first.reset() terminates the first host and waits for it to exit, which frees the file, so
    // this host keeps counts again.
    const auto third = StartHost({{L"MURROTOLVANE_STATE", state.c_str()}});
    EXPECT_EQ(status_, "Inloggad");
    // 45 + 5 = 50 for 100, taking 45 as the count the hosts report in the test above. The three
    // pieces per round from the second host and its count 200 0 must be absent.
    const Finished f = CashSim(L"send --pid " + std::to_wstring(third->Pid()) +
                               L" \"expect count 100 50\" \"expect count 200 8\"");
    EXPECT_EQ(f.code, 0u) << f.out;
}

} // namespace
