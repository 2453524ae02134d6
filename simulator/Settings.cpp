#include "simulator/Settings.h"

#include <windows.h>

#include <cwctype>
#include <string_view>

#include "helpers/Ansi.h"
#include "simulator/scenario/Decimal.h"

namespace {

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

// "0", "10", "2.5"; anything else is no speed and leaves the default.
std::optional<double> ReadSpeed(std::wstring_view text) {
    text = Trim(text);
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    double whole = 0;
    double scale = 0;
    for (wchar_t c : text) {
        if (c == L'.' && scale == 0) {
            scale = 1;
        } else if (c >= L'0' && c <= L'9') {
            if (scale > 0) {
                scale /= 10;
                whole += (c - L'0') * scale;
            } else {
                whole = whole * 10 + (c - L'0');
            }
        } else {
            return std::nullopt;
        }
    }
    return whole;
}

std::optional<unsigned> ReadSeed(std::wstring_view text) {
    return sim::ReadDecimal32(Trim(text));
}

} // namespace

Settings ReadSettings() {
    Settings s;
    ForEachListItem(ReadEnvironment(L"MURROTOLVANE_FAULT"), [&](std::wstring_view item) {
        sim::Export exp{};
        if (sim::FindExport(WideToUtf8(item), exp)) {
            s.faults[static_cast<std::size_t>(exp)] = true;
        }
    });
    const auto values = sim::MoneyStore::Values();
    ForEachListItem(ReadEnvironment(L"MURROTOLVANE_JAM"), [&](std::wstring_view item) {
        const sim::Ore value = std::wcstoll(std::wstring(item).c_str(), nullptr, 10);
        for (std::size_t i = 0; i < values.size(); ++i) {
            s.jammed[i] = s.jammed[i] || values[i] == value;
        }
    });
    s.speed = ReadSpeed(ReadEnvironment(L"MURROTOLVANE_SPEED")).value_or(1);
    s.seed = ReadSeed(ReadEnvironment(L"MURROTOLVANE_SEED"));
    s.scenario = std::wstring(Trim(ReadEnvironment(L"MURROTOLVANE_SCENARIO")));
    s.result = std::wstring(Trim(ReadEnvironment(L"MURROTOLVANE_RESULT")));
    s.state = std::wstring(Trim(ReadEnvironment(L"MURROTOLVANE_STATE")));
    return s;
}

unsigned Scaled(const Settings& settings, unsigned ms) {
    if (settings.speed <= 0) {
        return 0;
    }
    const double scaled = ms / settings.speed;
    return scaled >= 4e9 ? 4'000'000'000u : static_cast<unsigned>(scaled + 0.5);
}
