#pragma once
// The stand-in's one session: the trace of this load, the vendor's driver
// behind it, and what the stand-in watches while the host talks to it.
// Everything here runs on the host's or the driver's threads and must never
// let a fault or an exception of its own reach them.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/Exports.h"

namespace spy {

// The vendor's exports, looked up once when it is loaded; null when missing.
struct VendorExports {
    pelvar::GetCallBackFn getCallBack = nullptr;
    pelvar::LoginFn login = nullptr;
    pelvar::LogoutFn logout = nullptr;
    pelvar::ReBeginFn reBegin = nullptr;
    pelvar::FinishPaymentFn finishPayment = nullptr;
    pelvar::FinishChangeFn finishChange = nullptr;
    pelvar::GetOverallStatusFn getOverallStatus = nullptr;
    pelvar::GetMoneyStatusFn getMoneyStatus = nullptr;
    pelvar::FreeFn free = nullptr;
};

struct FloatingPoint {
    unsigned short x87 = 0;
    unsigned int mxcsr = 0;
};
FloatingPoint ReadFloatingPoint();

// At the first export call of the load: trace, vendor, watches. Never in
// DllMain, where loading the vendor would run its entry point under the
// loader lock. Returns the vendor's exports (all null without the vendor).
const VendorExports& Start();

// One export call from the host: the call line is in the file when Begin
// returns, before the vendor's function runs.
class Call {
public:
    // fn: the export's name, a literal (the fault handler reads it as a C
    // string); argsJson: the "args" object. Counts the call and writes its
    // line (nothing once recording has stopped); made only when the vendor
    // has the export.
    Call(std::string_view fn, std::string_view argsJson);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Right before the vendor's function: the floating-point state it gets.
    void Enter();
    // Right after it: the return line with the members given ("result",
    // "string" as ,"key":value pairs).
    void Return(std::string_view members);
    // The same for an export with an out-variable: the members describe the
    // string the driver left in it.
    void ReturnWithString(BSTR text);
    long Seq() const { return seq_; }

private:
    void Returned(std::string_view members, const BSTR* out);

    std::string_view fn_;
    long seq_;
    DWORD tid_;
    long previousSeq_;
    std::int64_t start_ = 0; // a stamp when stamped_, else microseconds
    bool stamped_ = false;
    FloatingPoint before_{};
};

// A call that does nothing because the vendor or its export is missing:
// only counted, as the console without a driver does nothing.
void CountSkipped();

// A finding the stand-in sees as it happens.
void Finding(const char* check, const char* verdict, const std::string& reason);

// The host's callback as the vendor gets it: a pointer that stays valid
// after the stand-in is unloaded (it then leads straight to the host's).
pelvar::DepositCallback WrapCallback(pelvar::DepositCallback host);

// A pointer as the trace writes it: "0x" and the pointer's width in hex
// digits, "0x0" for null; into at least kPointerText characters, returns
// how many it wrote.
inline constexpr std::size_t kPointerText = 2 + sizeof(void*) * 2;
std::size_t PointerText(const void* p, char* into);

// PelvarFree returned: from now on every export and callback is out of order.
void FreeReturned(long seq);
// Milliseconds since PelvarFree returned.
std::int64_t MsSinceFree();

// DllMain's ends of the session.
void OnLoad(HMODULE self);
void OnUnload(bool processEnding);

} // namespace spy
