#pragma once
// The nine exports as a driver DLL defines them: for our simulated cash unit
// and the fixture drivers. The console's side of the same contract (the
// address types it calls through) is in Exports.h. Export them undecorated
// with a .def file, since 32-bit stdcall names are decorated.
#include <string_view>

#include "driver/Exports.h"

extern "C" {
void __stdcall GetCallBack(pelvar::DepositCallback callback);
pelvar::WordBool __stdcall PelvarLogin(BSTR first, BSTR second);
void __stdcall PelvarLogout();
pelvar::WordBool __stdcall PelvarReBegin();
void __stdcall PelvarFinishPayment(std::int64_t amount, std::int64_t zero);
void __stdcall PelvarFinishChange();
void __stdcall PelvarGetOverallStatus(BSTR* status);
void __stdcall PelvarGetMoneyStatus(BSTR* report);
void __stdcall PelvarFree();
}

// An OLE string a driver built here owns for the length of a call it makes
// (the deposit callback's argument). It never throws: nothing may unwind out
// of a driver, so a failed allocation leaves a null string, which the console
// reads as empty.
class DriverString {
public:
    explicit DriverString(std::wstring_view text)
        : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~DriverString() { SysFreeString(bstr_); }
    DriverString(const DriverString&) = delete;
    DriverString& operator=(const DriverString&) = delete;
    BSTR Get() const { return bstr_; }

private:
    BSTR bstr_;
};
