#include "helpers/Locale.h"

#include <windows.h>

#include <string>

#include "helpers/Ansi.h"

namespace {

// The user's own value, where the regional settings store it. Windows writes
// it before it announces WM_SETTINGCHANGE "intl", so reading it here is always
// current. The locale functions are not enough: Wine caches them per process
// at start, so a change made by another process would never be seen.
std::wstring SeparatorFromRegistry() {
    wchar_t value[16] = {};
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\International", L"sDecimal", RRF_RT_REG_SZ,
                     nullptr, value, &size) != ERROR_SUCCESS) {
        return {};
    }
    return value;
}

std::wstring SeparatorFromLocale() {
    wchar_t value[16] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, value, 16) == 0) {
        return {};
    }
    return value;
}

} // namespace

char ReadDecimalSeparator() {
    std::wstring setting = SeparatorFromRegistry();
    if (setting.empty()) {
        setting = SeparatorFromLocale();
    }
    if (setting.empty()) {
        return '.';
    }
    const std::string ansi = WideToAnsi(std::wstring_view(setting).substr(0, 1));
    return ansi.empty() ? '.' : ansi[0];
}
