// MurroTolvane.dll: a simulated cash unit for trying out DrvTest.exe and POS
// programs without the machine. It keeps an operator log-in, a sale, payment
// and change, and a Swedish money set (coins 1, 2, 5, 10 kr; notes 20, 50,
// 100, 200, 500 kr). After a log-in or a new sale a simulated customer feeds
// coins and notes for a few seconds from a worker thread, and the running
// amount reaches the console through its callback.
//
// The state lives in Machine.h, the rules of a sale in scenario/Sale.h; the
// exports here, a scenario file (ScenarioPlayer) and the control pipe
// (ControlPipe) all change it through the same steps. The environment
// (Settings.h) is read once, at the first export call, never in DllMain: the
// loader lock is held there.
//
// Threads of our own: the customer, the scenario, the pipe. Each holds a
// reference to this DLL; PelvarFree stops and joins all three (the pipe's
// thread joins its clients' first), so no callback comes after it returns.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "driver/DriverExports.h"
#include "helpers/Ansi.h"
#include "helpers/OwnedHandle.h"
#include "simulator/ControlPipe.h"
#include "simulator/Machine.h"
#include "simulator/ScenarioPlayer.h"
#include "simulator/StateFile.h"
#include "simulator/scenario/Protocol.h"

using pelvar::DepositCallback;
using pelvar::WordBool;
using sim::Ore;

// The console calls through these types; a mismatch would corrupt the stack
// on 32-bit only, long after the call.
static_assert(std::is_same_v<decltype(&GetCallBack), pelvar::GetCallBackFn>);
static_assert(std::is_same_v<decltype(&PelvarLogin), pelvar::LoginFn>);
static_assert(std::is_same_v<decltype(&PelvarLogout), pelvar::LogoutFn>);
static_assert(std::is_same_v<decltype(&PelvarReBegin), pelvar::ReBeginFn>);
static_assert(std::is_same_v<decltype(&PelvarFinishPayment), pelvar::FinishPaymentFn>);
static_assert(std::is_same_v<decltype(&PelvarFinishChange), pelvar::FinishChangeFn>);
static_assert(std::is_same_v<decltype(&PelvarGetOverallStatus), pelvar::GetOverallStatusFn>);
static_assert(std::is_same_v<decltype(&PelvarGetMoneyStatus), pelvar::GetMoneyStatusFn>);
static_assert(std::is_same_v<decltype(&PelvarFree), pelvar::FreeFn>);

namespace {

constexpr WordBool kTrue = -1;
constexpr WordBool kFalse = 0;

// A pointer the compiler cannot prove null, so the store below is a real
// write to address 0 and not an optimised-out or trapping path.
int* volatile gNowhere = nullptr;

INIT_ONCE gSettingsOnce = INIT_ONCE_STATIC_INIT;
ScenarioPlayer gPlayer;

// The threads that serve the pipe and play the scenario; guarded by the
// machine's lock.
struct OwnThreads {
    ControlPipe control;
    // The pipe could not be made: not tried again until PelvarFree.
    bool pipeFailed = false;
    OwnedHandle pipe;
    DWORD pipeId = 0;
    // Manual reset, set by PelvarFree, reset before the next pipe starts.
    OwnedHandle pipeStop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OwnedHandle player;
    DWORD playerId = 0;
} gThreads;

std::string Answer(std::string_view request) {
    if (request.size() > sim::kMaxRequest) {
        return "error request too long, nothing done";
    }
    std::string_view trimmed = request;
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) {
        trimmed.remove_suffix(1);
    }
    if (trimmed == sim::kShowRequest) {
        return "ok " + Snapshot(gMachine);
    }
    const sim::StepLine line = sim::ReadStep(request);
    if (const auto* error = std::get_if<sim::StepError>(&line)) {
        return "error " + error->message;
    }
    const auto* step = std::get_if<sim::Step>(&line);
    if (!step) {
        return "error no step";
    }
    unsigned freeCount = 0;
    {
        Hold hold(gMachine.lock);
        freeCount = gMachine.freeCount;
    }
    const StepOutcome outcome = RunStep(gMachine, *step, freeCount);
    std::string reply = (outcome.ok ? "ok " : "error FAILED ") + sim::StepText(*step);
    if (!outcome.detail.empty()) {
        reply += ": " + outcome.detail;
    }
    return reply;
}

DWORD WINAPI PipeMain(void* module) {
    try {
        gThreads.control.Serve(gThreads.pipeStop.Get(), &Answer);
    } catch (...) {
        // Out of memory: no more steering, the host goes on.
    }
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

DWORD WINAPI PlayerMain(void* module) {
    try {
        gPlayer.Play(gMachine);
    } catch (...) {
        // Out of memory: the result file stays without its last line, which
        // fails the run that reads it.
    }
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void StartPipe(Machine& m) {
    Hold hold(m.lock);
    if (gThreads.pipe || gThreads.pipeFailed || !gThreads.pipeStop) {
        return;
    }
    // Made here, before the thread, so that a name someone else holds is
    // known before the scenario's first result line is written.
    std::wstring trouble;
    if (!gThreads.control.Create(trouble)) {
        gThreads.pipeFailed = true;
        AddNotice(m, trouble);
        return;
    }
    ResetEvent(gThreads.pipeStop.Get());
    if (!StartDllThread(&PipeMain, gThreads.pipe, &gThreads.pipeId)) {
        gThreads.control.Close();
    }
}

BOOL CALLBACK ReadSettingsOnce(INIT_ONCE*, void*, void**) {
    Machine& m = gMachine;
    try {
        Settings settings = ReadSettings();
        LoadedState loaded;
        if (!settings.state.empty()) {
            loaded = LoadStateFile(settings.state);
            if (!loaded.lock) {
                // Not ours to keep: another simulator has it, or it cannot
                // be kept where it is.
                settings.state.clear();
            }
        }
        {
            Hold hold(m.lock);
            m.settings = settings;
            for (const std::wstring& notice : settings.notices) {
                AddNotice(m, notice);
            }
            m.stateLock = std::move(loaded.lock);
            if (loaded.state) {
                m.money = loaded.state->money;
                m.jammed = loaded.state->jammed;
            }
            for (std::size_t i = 0; i < sim::kUnitCount; ++i) {
                m.jammed[i] = m.jammed[i] || settings.jammed[i];
            }
            for (std::size_t i = 0; i < kExports; ++i) {
                if (settings.faults[i]) {
                    m.faults[i] = static_cast<int>(sim::FaultMode::Always);
                }
            }
            if (!loaded.notice.empty()) {
                AddNotice(m, loaded.notice);
                if (m.stateLock) {
                    SaveState(m);
                }
            }
        }
        StartPipe(m);
        if (!settings.scenario.empty() && gPlayer.Load(m)) {
            if (gPlayer.PlayOpening(m)) {
                Hold hold(m.lock);
                StartDllThread(&PlayerMain, gThreads.player, &gThreads.playerId);
            }
        }
    } catch (...) {
        // Out of memory while reading the settings: the defaults stay.
    }
    return TRUE;
}

// Every export starts with one of these and ends with its destructor: the
// settings are read, the pipe served, the requested fault and delay made
// (before any lock is taken and with nothing allocated at the moment of the
// write, so a host that recovers from the fault finds the DLL intact), and
// the return counted for await steps.
class ExportCall {
public:
    explicit ExportCall(sim::Export exp) : index_(static_cast<std::size_t>(exp)) {
        InitOnceExecuteOnce(&gSettingsOnce, &ReadSettingsOnce, nullptr, nullptr);
        // PelvarFree ends the pipe; it must not start one on its way in.
        if (exp != sim::Export::PelvarFree) {
            StartPipe(gMachine);
        }
        int mode = gMachine.faults[index_];
        while (mode == static_cast<int>(sim::FaultMode::Once) &&
               !gMachine.faults[index_].compare_exchange_weak(
                   mode, static_cast<int>(sim::FaultMode::Off))) {
        }
        if (mode != static_cast<int>(sim::FaultMode::Off)) {
            // Counted and listed before the fault, which never returns here;
            // nothing is held or being allocated when it comes.
            Record(true);
            *gNowhere = 0;
        }
        const unsigned delay = Scaled(gMachine.settings, gMachine.delayMs[index_]);
        if (delay > 0) {
            Sleep(delay);
        }
    }
    ~ExportCall() { Record(false); }
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

private:
    void Record(bool faulted) {
        Hold hold(gMachine.lock);
        ++gMachine.ended[index_];
        gMachine.faulted[index_] += faulted ? 1 : 0;
        gMachine.lastCalls.push_back({static_cast<sim::Export>(index_), faulted});
        if (gMachine.lastCalls.size() > kLastCalls) {
            gMachine.lastCalls.pop_front();
        }
        WakeAllConditionVariable(&gMachine.wake);
    }

    std::size_t index_;
};

void StoreText(BSTR* out, const std::wstring& text) {
    if (out) {
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
}

// Waits for a thread of ours unless it is the one calling: from inside the
// callback a thread cannot wait for itself; it sees the stop as soon as the
// callback returns.
void Join(OwnedHandle& thread, DWORD id) {
    if (thread && id != GetCurrentThreadId()) {
        WaitForSingleObject(thread.Get(), INFINITE);
    }
    thread.Reset();
}

} // namespace

#if defined(__GLIBCXX__)
// Defined by the statically linked C++ runtime, declared in none of its
// headers. Frees the emergency exception pool that the runtime allocates from
// the process heap when the DLL is loaded; nothing else ever frees it.
namespace __gnu_cxx {
void __freeres();
}
#endif

// Without this every load and unload would leave the runtime's emergency
// exception pool (about 73 KB on 64-bit, 19 KB on 32-bit) behind in the
// console's heap. Only a real unload gives it back: at process exit
// (reserved not null) other threads were stopped wherever they were, one may
// have been throwing, and the heap goes with the process anyway.
// The other thing a load used to leave behind is mended in RuntimeOnce.cpp.
BOOL WINAPI DllMain(HINSTANCE, [[maybe_unused]] DWORD reason, [[maybe_unused]] LPVOID reserved) {
#if defined(__GLIBCXX__)
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        __gnu_cxx::__freeres();
    }
#endif
    return TRUE;
}

extern "C" {

void __stdcall GetCallBack(DepositCallback callback) {
    const ExportCall call(sim::Export::GetCallBack);
    Hold hold(gMachine.lock);
    gMachine.callback = callback;
}

WordBool __stdcall PelvarLogin(BSTR first, BSTR second) {
    const ExportCall call(sim::Export::PelvarLogin);
    Hold hold(gMachine.lock);
    Machine& m = gMachine;
    // A unit that does not answer takes no log-in; nothing changes.
    if (m.sale.offline) {
        return kFalse;
    }
    StopCustomer(m);
    if (!m.sale.LogIn(SysStringLen(first) != 0 && SysStringLen(second) != 0)) {
        return kFalse;
    }
    StartCustomer(m);
    return kTrue;
}

void __stdcall PelvarLogout() {
    const ExportCall call(sim::Export::PelvarLogout);
    Hold hold(gMachine.lock);
    StopCustomer(gMachine);
    gMachine.sale.LogOut();
}

WordBool __stdcall PelvarReBegin() {
    const ExportCall call(sim::Export::PelvarReBegin);
    Hold hold(gMachine.lock);
    Machine& m = gMachine;
    if (m.sale.offline || !m.sale.ReBegin()) {
        return kFalse;
    }
    StartCustomer(m);
    return kTrue;
}

void __stdcall PelvarFinishPayment(std::int64_t amount, std::int64_t /*zero*/) {
    const ExportCall call(sim::Export::PelvarFinishPayment);
    Hold hold(gMachine.lock);
    if (gMachine.sale.FinishPayment(amount)) {
        StopCustomer(gMachine);
    }
}

void __stdcall PelvarFinishChange() {
    const ExportCall call(sim::Export::PelvarFinishChange);
    Hold hold(gMachine.lock);
    Machine& m = gMachine;
    if (m.sale.FinishChange(m.money, m.jammed) > 0) {
        SaveState(m);
    }
}

void __stdcall PelvarGetOverallStatus(BSTR* status) {
    const ExportCall call(sim::Export::PelvarGetOverallStatus);
    Hold hold(gMachine.lock);
    StoreText(status, StatusText(gMachine));
    // A notice is said once, to the first to ask; the panel keeps showing it.
    gMachine.noticesShown = gMachine.notices.size();
}

void __stdcall PelvarGetMoneyStatus(BSTR* report) {
    const ExportCall call(sim::Export::PelvarGetMoneyStatus);
    Hold hold(gMachine.lock);
    // A unit without contact reports nothing: an empty text, which the
    // console lists as nothing.
    StoreText(report,
              gMachine.sale.offline ? std::wstring() : gMachine.money.Report(gMachine.jammed));
}

void __stdcall PelvarFree() {
    const ExportCall call(sim::Export::PelvarFree);
    OwnedHandle worker;
    OwnedHandle pipe;
    OwnedHandle player;
    DWORD workerId = 0;
    DWORD pipeId = 0;
    DWORD playerId = 0;
    {
        Hold hold(gMachine.lock);
        gMachine.callback = nullptr;
        StopCustomer(gMachine);
        // Ends the waits of the steps in progress.
        ++gMachine.freeCount;
        WakeAllConditionVariable(&gMachine.wake);
        if (gThreads.pipeStop) {
            SetEvent(gThreads.pipeStop.Get());
        }
        // A later call tries the pipe's name again.
        gThreads.pipeFailed = false;
        worker = std::move(gMachine.worker);
        workerId = gMachine.workerRunning ? gMachine.workerId : 0;
        pipe = std::move(gThreads.pipe);
        pipeId = gThreads.pipeId;
        player = std::move(gThreads.player);
        playerId = gThreads.playerId;
    }
    Join(worker, workerId);
    Join(pipe, pipeId);
    Join(player, playerId);
}

} // extern "C"
