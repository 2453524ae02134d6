/*
 * Reads the MURROTOLVANE_ environment variables and hands their raw texts to sim::ReadSettingTexts
 * for parsing. Scaled turns plan and scenario delays into real time by the speed setting.
 */
#include "simulator/Settings.h"

#include <windows.h>

namespace {

// A variable that is not set returns 0 and gives an empty string. When the buffer is too small,
// the call returns the size needed including the terminator. Example: a 100-character value first
// returns 101, the buffer grows to 101, and the next call returns 100.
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

} // namespace

Settings ReadSettings() {
    sim::SettingTexts texts;
    texts.fault = ReadEnvironment(L"MURROTOLVANE_FAULT");
    texts.jam = ReadEnvironment(L"MURROTOLVANE_JAM");
    texts.speed = ReadEnvironment(L"MURROTOLVANE_SPEED");
    texts.seed = ReadEnvironment(L"MURROTOLVANE_SEED");
    texts.scenario = ReadEnvironment(L"MURROTOLVANE_SCENARIO");
    texts.result = ReadEnvironment(L"MURROTOLVANE_RESULT");
    texts.state = ReadEnvironment(L"MURROTOLVANE_STATE");
    return sim::ReadSettingTexts(texts);
}

// Divides by the speed and rounds, so 1000 ms at speed 2 gives 500 and at 0.5 gives 2000. A speed
// of zero or less makes every delay 0, and results are capped at 4,000,000,000.
unsigned Scaled(const Settings& settings, unsigned ms) {
    if (settings.speed <= 0) {
        return 0;
    }
    const double scaled = ms / settings.speed;
    return scaled >= 4e9 ? 4'000'000'000u : static_cast<unsigned>(scaled + 0.5);
}
