#pragma once
// The driver's exports: names and calling layouts. Every export and the
// callback are stdcall. Strings are BSTRs; a 16-bit boolean is returned in AX.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>

namespace pelvar {

using WordBool = std::int16_t;

using DepositCallback = void(__stdcall*)(BSTR amount);

using GetCallBackFn = void(__stdcall*)(DepositCallback callback);
using LoginFn = WordBool(__stdcall*)(BSTR first, BSTR second);
using LogoutFn = void(__stdcall*)();
using ReBeginFn = WordBool(__stdcall*)();
using FinishChangeFn = void(__stdcall*)();
using GetOverallStatusFn = void(__stdcall*)(BSTR* status);
using GetMoneyStatusFn = void(__stdcall*)(BSTR* report);
using FreeFn = void(__stdcall*)();
// The amount, then 8 bytes of zero. The driver may declare the second
// argument as an integer or as a double; see CallFinishPayment.
using FinishPaymentFn = void(__stdcall*)(std::int64_t amount, std::int64_t zero);

// An export: its 8-bit name and the type of its address.
template <class Fn> struct Export { const char* name; };

inline constexpr Export<GetCallBackFn> kGetCallBack{"GetCallBack"};
inline constexpr Export<LoginFn> kPelvarLogin{"PelvarLogin"};
inline constexpr Export<LogoutFn> kPelvarLogout{"PelvarLogout"};
inline constexpr Export<ReBeginFn> kPelvarReBegin{"PelvarReBegin"};
inline constexpr Export<FinishPaymentFn> kPelvarFinishPayment{"PelvarFinishPayment"};
inline constexpr Export<FinishChangeFn> kPelvarFinishChange{"PelvarFinishChange"};
inline constexpr Export<GetOverallStatusFn> kPelvarGetOverallStatus{"PelvarGetOverallStatus"};
inline constexpr Export<GetMoneyStatusFn> kPelvarGetMoneyStatus{"PelvarGetMoneyStatus"};
inline constexpr Export<FreeFn> kPelvarFree{"PelvarFree"};

// Looks the export up in the loaded library at the moment of use; nullptr
// when no library is loaded or the export does not exist.
template <class Fn> Fn LookUp(HMODULE library, Export<Fn> exp) {
    if (!library) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, exp.name)));
}

// Calls PelvarFinishPayment with the amount and 8 zero bytes. On 32-bit both
// are 8-byte stack arguments. On 64-bit the second one travels in RDX if the
// driver declares an integer and in XMM1 if it declares a double; the call
// makes both zero.
void CallFinishPayment(FinishPaymentFn fn, std::int64_t amount);

} // namespace pelvar
