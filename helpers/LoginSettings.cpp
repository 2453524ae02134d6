/*
 * Reads the two login arguments from per-user registry values and falls back to the compile-time
 * defaults when a value is absent. Each value read is checked to be exactly one decimal digit, and
 * any other value throws.
 */
#include "helpers/LoginSettings.h"

#include <windows.h>

#include "helpers/Ansi.h"
#include "helpers/Error.h"

#ifndef DRVTEST_LOGIN_ARG1
#define DRVTEST_LOGIN_ARG1 "1"
#endif
#ifndef DRVTEST_LOGIN_ARG2
#define DRVTEST_LOGIN_ARG2 "1"
#endif

namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Tolvane\\DrvTest";

std::string ReadLoginSetting(const wchar_t* name, const char* fallback) {
    // A technician may override the build's value per user, without
    // rebuilding.
    wchar_t value[64] = {};
    // RegGetValueW takes the size in bytes, not characters; a string too long for the buffer fails
    // and is rejected below.
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, value, &size);
    // Only a missing value or key uses the fallback; any other failure, such as a wrong type,
    // falls through to the error below.
    if (status == ERROR_FILE_NOT_FOUND) {
        return fallback;
    }
    const std::wstring text = status == ERROR_SUCCESS ? std::wstring(value) : std::wstring();
    // Exactly one character from '0' to '9' passes: "7" is accepted, while "07" or an empty string
    // throws.
    if (text.size() != 1 || text[0] < L'0' || text[0] > L'9') {
        // The value itself is private: name the setting only.
        throw Error("The setting " + WideToAnsi(name) + " under HKEY_CURRENT_USER\\" +
                    WideToAnsi(kSettingsKey) + " must be one decimal digit");
    }
    return std::string(1, static_cast<char>(text[0]));
}

} // namespace

std::string FirstLoginArgument() {
    return ReadLoginSetting(L"LoginArg1", DRVTEST_LOGIN_ARG1);
}

std::string SecondLoginArgument() {
    return ReadLoginSetting(L"LoginArg2", DRVTEST_LOGIN_ARG2);
}

bool LoginArgumentsOverridden() {
    for (const wchar_t* name : {L"LoginArg1", L"LoginArg2"}) {
        // With null buffers the call only tests whether the value exists; any result other than
        // not-found, even a wrong type, counts as an override.
        if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_ANY, nullptr, nullptr,
                         nullptr) != ERROR_FILE_NOT_FOUND) {
            return true;
        }
    }
    return false;
}

std::string LoginSettingsPlace() {
    return "HKEY_CURRENT_USER\\" + WideToAnsi(kSettingsKey);
}
