// The nine exports of the driver as the host sees them. Each one passes the
// call to the vendor's driver with the same arguments and hands back exactly
// what the vendor left: result, out-variable, last-error and floating-point
// state. Around the call it writes the call line (before, to the system) and
// the return line (after).
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "driver/DriverExports.h"
#include "spy/record/JsonLine.h"
#include "spy/record/TraceValues.h"
#include "spy/standin/QuickInspection.h"
#include "spy/standin/Session.h"

static_assert(std::is_same_v<decltype(&GetCallBack), pelvar::GetCallBackFn>);
static_assert(std::is_same_v<decltype(&PelvarLogin), pelvar::LoginFn>);
static_assert(std::is_same_v<decltype(&PelvarLogout), pelvar::LogoutFn>);
static_assert(std::is_same_v<decltype(&PelvarReBegin), pelvar::ReBeginFn>);
static_assert(std::is_same_v<decltype(&PelvarFinishChange), pelvar::FinishChangeFn>);
static_assert(std::is_same_v<decltype(&PelvarGetOverallStatus), pelvar::GetOverallStatusFn>);
static_assert(std::is_same_v<decltype(&PelvarGetMoneyStatus), pelvar::GetMoneyStatusFn>);
static_assert(std::is_same_v<decltype(&PelvarFree), pelvar::FreeFn>);

namespace {

constexpr int kPointerDigits = sizeof(void*) * 2;

std::string Hex(const void* p) {
    return HexValue(reinterpret_cast<std::uintptr_t>(p), kPointerDigits);
}

// The login arguments as their mask and length only: the texts are secrets.
void Masked(JsonObject& args, const char* key, const char* lengthKey, BSTR text) {
    if (!text) {
        args.Null(key);
        return;
    }
    std::uint32_t bytes = 0;
    if (ReadGuarded(reinterpret_cast<const unsigned char*>(text) - sizeof bytes, &bytes,
                    sizeof bytes)) {
        args.String(key, "*").Number(lengthKey, bytes / 2);
    } else {
        args.String(key, "*").Null(lengthKey);
    }
}

// What the host's out-variable holds when passed (null when it cannot be
// read: the vendor will fault on it then, as it would without us).
BSTR OutValue(BSTR* out) {
    BSTR value = nullptr;
    ReadGuarded(out, &value, sizeof value);
    return value;
}

// Built in place: every status query of the host pays for it.
struct OutArgsText {
    char text[64];
    std::size_t size = 0;
    std::string_view View() const { return {text, size}; }
};

OutArgsText OutArgs(BSTR* out, BSTR value) {
    OutArgsText args;
    const auto add = [&](std::string_view part) {
        std::memcpy(args.text + args.size, part.data(), part.size());
        args.size += part.size();
    };
    add("{\"out\":\"");
    args.size += spy::PointerText(out, args.text + args.size);
    add("\",\"outValue\":\"");
    args.size += spy::PointerText(value, args.text + args.size);
    add("\"}");
    return args;
}

// An out-variable that already holds a string when passed: the driver
// overwrites it and that string is lost.
void CheckOutEmpty(const char* fn, BSTR value) {
    if (value) {
        spy::Finding("host-strings", "WARN",
                     std::string(fn) + " was passed an out-variable that still holds a string (" +
                         Hex(value) + "): it is lost");
    }
}

template <class Fn, class... Args>
void CallVoid(const char* name, Fn fn, std::string_view args, Args... a) {
    const DWORD error = GetLastError();
    if (!fn) {
        spy::CountSkipped();
        SetLastError(error);
        return;
    }
    spy::Call call(name, args);
    call.Enter();
    SetLastError(error);
    fn(a...);
    const DWORD after = GetLastError();
    call.Return({});
    SetLastError(after);
}

pelvar::WordBool CallWordBool(const char* name, pelvar::WordBool(__stdcall* fn)(),
                              std::string_view args) {
    const DWORD error = GetLastError();
    if (!fn) {
        spy::CountSkipped();
        SetLastError(error);
        return 0;
    }
    spy::Call call(name, args);
    call.Enter();
    SetLastError(error);
    const pelvar::WordBool result = fn();
    const DWORD after = GetLastError();
    call.Return(",\"result\":" + std::to_string(result));
    SetLastError(after);
    return result;
}

void CallOut(const char* name, void(__stdcall* fn)(BSTR*), BSTR* out) {
    const DWORD error = GetLastError();
    if (!fn) {
        spy::CountSkipped();
        SetLastError(error);
        return;
    }
    const BSTR passed = OutValue(out);
    spy::Call call(name, OutArgs(out, passed).View());
    CheckOutEmpty(name, passed);
    call.Enter();
    SetLastError(error);
    fn(out);
    const DWORD after = GetLastError();
    if (out) {
        call.ReturnWithString(OutValue(out));
    } else {
        call.Return({});
    }
    SetLastError(after);
}

} // namespace

extern "C" {

void __stdcall GetCallBack(pelvar::DepositCallback callback) {
    const auto& vendor = spy::Start();
    CallVoid("GetCallBack", vendor.getCallBack,
             JsonObject().String("callback", Hex(reinterpret_cast<void*>(callback))).Finish(),
             vendor.getCallBack ? spy::WrapCallback(callback) : callback);
}

pelvar::WordBool __stdcall PelvarLogin(BSTR first, BSTR second) {
    const auto& vendor = spy::Start();
    const DWORD error = GetLastError();
    if (!vendor.login) {
        spy::CountSkipped();
        SetLastError(error);
        return 0;
    }
    JsonObject args;
    Masked(args, "first", "firstLength", first);
    Masked(args, "second", "secondLength", second);
    spy::Call call("PelvarLogin", args.Finish());
    call.Enter();
    SetLastError(error);
    const pelvar::WordBool result = vendor.login(first, second);
    const DWORD after = GetLastError();
    call.Return(",\"result\":" + std::to_string(result));
    SetLastError(after);
    return result;
}

void __stdcall PelvarLogout() {
    const auto& vendor = spy::Start();
    CallVoid("PelvarLogout", vendor.logout, "{}");
}

pelvar::WordBool __stdcall PelvarReBegin() {
    const auto& vendor = spy::Start();
    return CallWordBool("PelvarReBegin", vendor.reBegin, "{}");
}

void __stdcall PelvarFinishChange() {
    const auto& vendor = spy::Start();
    CallVoid("PelvarFinishChange", vendor.finishChange, "{}");
}

void __stdcall PelvarGetOverallStatus(BSTR* status) {
    const auto& vendor = spy::Start();
    CallOut("PelvarGetOverallStatus", vendor.getOverallStatus, status);
}

void __stdcall PelvarGetMoneyStatus(BSTR* report) {
    const auto& vendor = spy::Start();
    CallOut("PelvarGetMoneyStatus", vendor.getMoneyStatus, report);
}

void __stdcall PelvarFree() {
    const auto& vendor = spy::Start();
    const DWORD error = GetLastError();
    if (!vendor.free) {
        spy::CountSkipped();
        SetLastError(error);
        return;
    }
    spy::Call call("PelvarFree", "{}");
    call.Enter();
    SetLastError(error);
    vendor.free();
    const DWORD after = GetLastError();
    call.Return({});
    spy::FreeReturned(call.Seq());
    SetLastError(after);
}

} // extern "C"
