// MurroTolvane.dll: a simulated cash unit for trying out DrvTest.exe without
// the machine. It keeps an operator log-in, a sale, payment and change, and a
// Swedish money set (coins 1, 2, 5, 10 kr; notes 20, 50, 100, 200, 500 kr).
// After a log-in or a new sale a simulated customer feeds coins and notes for
// a few seconds from a worker thread, and the running amount reaches the
// console through its callback.
//
// Settings for technicians, environment variables read each time an export
// is called:
//
//   MURROTOLVANE_FAULT=<export>[,<export>...]
//       The named exports (case-insensitive, e.g. PelvarFinishPayment or
//       "PelvarLogin, PelvarGetMoneyStatus") fault with a real access
//       violation, a write to address 0, as soon as they are entered. This
//       shows how the console survives a broken driver. A faulting export
//       holds no lock, so the other exports keep working afterwards.
//
//   MURROTOLVANE_JAM=<value>[,<value>...]
//       The units of these values in hundredths (100 = 1 kr coin, 2000 =
//       20 kr note) are out of order: the money report shows them with level
//       X, they take no money in and pay none out.
//
// Log-in succeeds with any two non-empty arguments.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "driver/DriverExports.h"
#include "helpers/OwnedHandle.h"
#include "simulator/CashUnit.h"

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

// Exclusive hold of an SRW lock that can be let go around a callback.
class Hold {
public:
    explicit Hold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Hold() {
        if (held_) {
            ReleaseSRWLockExclusive(&lock_);
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void Release() {
        ReleaseSRWLockExclusive(&lock_);
        held_ = false;
    }
    void Acquire() {
        AcquireSRWLockExclusive(&lock_);
        held_ = true;
    }

private:
    SRWLOCK& lock_;
    bool held_ = true;
};

std::wstring ReadEnvironment(const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        const DWORD n =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
}

std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && std::iswspace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::iswspace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls visit(item) for every non-blank item of a comma-separated list.
template <class Visit> void ForEachListItem(std::wstring_view list, Visit visit) {
    while (!list.empty()) {
        const std::size_t comma = list.find(L',');
        const std::wstring_view item = Trim(list.substr(0, comma));
        if (!item.empty()) {
            visit(item);
        }
        list.remove_prefix(comma == std::wstring_view::npos ? list.size() : comma + 1);
    }
}

bool FaultRequested(const wchar_t* exportName) {
    bool named = false;
    ForEachListItem(ReadEnvironment(L"MURROTOLVANE_FAULT"), [&](std::wstring_view item) {
        named = named || CompareStringOrdinal(item.data(), static_cast<int>(item.size()),
                                              exportName, -1, TRUE) == CSTR_EQUAL;
    });
    return named;
}

// A pointer the compiler cannot prove null, so the store below is a real
// write to address 0 and not an optimised-out or trapping path.
int* volatile gNowhere = nullptr;

// Called first thing in every export, before any lock is taken and with
// nothing allocated at the moment of the write, so a console that recovers
// from the fault finds the DLL intact.
void FaultIfRequested(const wchar_t* exportName) {
    if (FaultRequested(exportName)) {
        *gNowhere = 0;
    }
}

sim::JamSet JammedUnits() {
    sim::JamSet jammed{};
    const auto values = sim::MoneyStore::Values();
    ForEachListItem(ReadEnvironment(L"MURROTOLVANE_JAM"), [&](std::wstring_view item) {
        const Ore value = std::wcstoll(std::wstring(item).c_str(), nullptr, 10);
        for (std::size_t i = 0; i < values.size(); ++i) {
            jammed[i] = jammed[i] || values[i] == value;
        }
    });
    return jammed;
}

enum class Phase {
    LoggedOut,
    LoginRefused,
    LoggedIn,   // the customer started by the log-in may be feeding money
    Selling,    // the customer of a new sale may be feeding money
    Deposited,  // the customer is done
    Paid,       // the sale amount is known, change is due
    ChangePaid, // the sale is closed
    AmountRefused,
};

struct Machine {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;

    Phase phase = Phase::LoggedOut;
    DepositCallback callback = nullptr;
    sim::MoneyStore money;
    Ore deposited = 0;
    Ore price = 0;
    Ore changeDue = 0;
    Ore changePaid = 0;
    Ore refusedAmount = 0;

    // Every start or stop of a customer moves session on, which is what the
    // worker watches to drop the customer it is playing.
    unsigned session = 0;
    unsigned sales = 0;
    bool customerActive = false;
    bool workerRunning = false;
    DWORD workerId = 0;
    OwnedHandle worker;
};

Machine gMachine;

std::wstring Kronor(Ore amount) {
    return sim::FormatKronor(amount) + L" kr";
}

std::wstring StatusText(const Machine& m) {
    const std::wstring paidIn = m.deposited > 0 ? L", inbetalt " + Kronor(m.deposited) : L"";
    switch (m.phase) {
    case Phase::LoggedOut:
        return L"Utloggad";
    case Phase::LoginRefused:
        return L"Inloggning nekad";
    case Phase::LoggedIn:
        return L"Inloggad" + paidIn;
    case Phase::Selling:
        return L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r" + paidIn;
    case Phase::Deposited:
        return L"Inbetalt " + Kronor(m.deposited);
    case Phase::Paid:
        if (m.deposited < m.price) {
            return L"Betalt " + Kronor(m.price) + L", " + Kronor(m.price - m.deposited) +
                   L" saknas";
        }
        return L"Betalt " + Kronor(m.price) + L", v\u00e4xel " + Kronor(m.changeDue);
    case Phase::ChangePaid:
        if (m.changeDue == 0) {
            return L"Ingen v\u00e4xel";
        }
        if (m.changePaid < m.changeDue) {
            return L"V\u00e4xel " + Kronor(m.changePaid) + L" utbetald, " +
                   Kronor(m.changeDue - m.changePaid) + L" kunde inte betalas ut";
        }
        return L"V\u00e4xel " + Kronor(m.changePaid) + L" utbetald";
    case Phase::AmountRefused:
        return L"Belopp nekat: " + Kronor(m.refusedAmount);
    }
    return {};
}

void StopCustomer(Machine& m) {
    if (m.customerActive) {
        m.customerActive = false;
        if (m.phase == Phase::LoggedIn || m.phase == Phase::Selling) {
            m.phase = Phase::Deposited;
        }
    }
    ++m.session;
    WakeAllConditionVariable(&m.wake);
}

// Sleeps up to ms; false as soon as the customer being played is dropped.
bool WaitInSession(Machine& m, unsigned session, unsigned ms) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    while (m.session == session) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return true;
        }
        SleepConditionVariableSRW(&m.wake, &m.lock, static_cast<DWORD>(deadline - now), 0);
    }
    return false;
}

void PlayCustomers(Machine& m) {
    Hold hold(m.lock);
    for (;;) {
        if (!m.customerActive) {
            m.workerRunning = false;
            return;
        }
        const unsigned session = m.session;
        for (const sim::Piece& piece : sim::CustomerPlan(m.sales)) {
            if (!WaitInSession(m, session, piece.delayMs)) {
                break;
            }
            if (m.money.Accept(piece.value, JammedUnits())) {
                m.deposited += piece.value;
            }
            const DriverString amount(sim::FormatKronor(m.deposited));
            const DepositCallback callback = m.callback;
            // The console's callback may take its time or call back in; the
            // caller's exports must not wait for it.
            hold.Release();
            if (callback) {
                callback(amount.Get());
            }
            hold.Acquire();
            if (m.session != session) {
                break;
            }
        }
        if (m.session == session) {
            StopCustomer(m);
        }
    }
}

// The worker holds its own reference to this DLL and drops it on its way
// out, so a console that unloads without calling PelvarFree leaves the DLL
// mapped until the customer is done instead of pulling the code away from
// under the running thread. That is also why DllMain never stops or waits for
// a worker: process detach, under the loader lock, never has one to wait for.
DWORD WINAPI WorkerMain(void* module) {
    PlayCustomers(gMachine);
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void StartCustomer(Machine& m, Phase phase) {
    m.phase = phase;
    m.deposited = 0;
    m.price = 0;
    m.changeDue = 0;
    m.changePaid = 0;
    ++m.sales;
    ++m.session;
    m.customerActive = true;
    if (m.workerRunning) {
        WakeAllConditionVariable(&m.wake);
        return;
    }
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&WorkerMain), &self)) {
        m.customerActive = false;
        return;
    }
    DWORD id = 0;
    OwnedHandle worker(CreateThread(nullptr, 0, &WorkerMain, self, 0, &id));
    if (!worker) {
        FreeLibrary(self);
        m.customerActive = false;
        return;
    }
    m.worker = std::move(worker);
    m.workerId = id;
    m.workerRunning = true;
}

void StoreText(BSTR* out, const std::wstring& text) {
    if (out) {
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
}

bool SaleOpen(Phase phase) {
    return phase != Phase::LoggedOut && phase != Phase::LoginRefused;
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
    FaultIfRequested(L"GetCallBack");
    Hold hold(gMachine.lock);
    gMachine.callback = callback;
}

WordBool __stdcall PelvarLogin(BSTR first, BSTR second) {
    FaultIfRequested(L"PelvarLogin");
    Hold hold(gMachine.lock);
    if (SysStringLen(first) == 0 || SysStringLen(second) == 0) {
        StopCustomer(gMachine);
        gMachine.phase = Phase::LoginRefused;
        return kFalse;
    }
    StartCustomer(gMachine, Phase::LoggedIn);
    return kTrue;
}

void __stdcall PelvarLogout() {
    FaultIfRequested(L"PelvarLogout");
    Hold hold(gMachine.lock);
    StopCustomer(gMachine);
    gMachine.phase = Phase::LoggedOut;
}

WordBool __stdcall PelvarReBegin() {
    FaultIfRequested(L"PelvarReBegin");
    Hold hold(gMachine.lock);
    if (!SaleOpen(gMachine.phase)) {
        return kFalse;
    }
    StartCustomer(gMachine, Phase::Selling);
    return kTrue;
}

void __stdcall PelvarFinishPayment(std::int64_t amount, std::int64_t /*zero*/) {
    FaultIfRequested(L"PelvarFinishPayment");
    Hold hold(gMachine.lock);
    Machine& m = gMachine;
    if (!SaleOpen(m.phase)) {
        return;
    }
    StopCustomer(m);
    // Ten-thousandths of a krona to hundredths, half away from zero.
    // Split first: adding the half before dividing would overflow near the
    // 64-bit limits.
    const Ore price = amount / 100 + (amount % 100 >= 50) - (amount % 100 <= -50);
    if (price < 0) {
        m.refusedAmount = price;
        m.phase = Phase::AmountRefused;
        return;
    }
    m.price = price;
    m.changeDue = m.deposited > price ? m.deposited - price : 0;
    m.changePaid = 0;
    m.phase = Phase::Paid;
}

void __stdcall PelvarFinishChange() {
    FaultIfRequested(L"PelvarFinishChange");
    Hold hold(gMachine.lock);
    Machine& m = gMachine;
    // Only a sale with a known amount pays out, and only once.
    if (m.phase != Phase::Paid) {
        return;
    }
    m.changePaid = m.money.PayOut(m.changeDue, JammedUnits());
    m.phase = Phase::ChangePaid;
}

void __stdcall PelvarGetOverallStatus(BSTR* status) {
    FaultIfRequested(L"PelvarGetOverallStatus");
    Hold hold(gMachine.lock);
    StoreText(status, StatusText(gMachine));
}

void __stdcall PelvarGetMoneyStatus(BSTR* report) {
    FaultIfRequested(L"PelvarGetMoneyStatus");
    const sim::JamSet jammed = JammedUnits();
    Hold hold(gMachine.lock);
    StoreText(report, gMachine.money.Report(jammed));
}

void __stdcall PelvarFree() {
    FaultIfRequested(L"PelvarFree");
    OwnedHandle worker;
    bool calledByWorker = false;
    {
        Hold hold(gMachine.lock);
        gMachine.callback = nullptr;
        StopCustomer(gMachine);
        worker = std::move(gMachine.worker);
        calledByWorker = gMachine.workerRunning && gMachine.workerId == GetCurrentThreadId();
    }
    // From inside the callback the worker cannot wait for itself; it sees the
    // stop as soon as the callback returns, and the callback is already gone.
    if (worker && !calledByWorker) {
        WaitForSingleObject(worker.Get(), INFINITE);
    }
}

} // extern "C"
