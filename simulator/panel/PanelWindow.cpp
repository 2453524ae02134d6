/*
 * A Win32 window that lets a technician pick one running simulator and steer it by hand. Create
 * hands the object to WindowProc through the create parameter, and HandleMessage sends WM_CREATE,
 * WM_COMMAND, WM_TIMER and WM_DESTROY to their handlers. chosen_ holds the process id in use, 0
 * for none: Choose sets it after a full check, OnTimer polls that process for a snapshot every
 * tick and clears it when the reply fails, and each click becomes one step text that Send passes
 * to Ask. ShowSnapshot reads the snapshot's fields back into the labels, edits, combos and check
 * boxes.
 */
#include "simulator/panel/PanelWindow.h"

#include <array>

#include "helpers/Ansi.h"
#include "simulator/scenario/CashUnit.h"
#include "simulator/scenario/Protocol.h"
#include "simulator/scenario/Steps.h"

namespace {

constexpr wchar_t kClassName[] = L"CashSimPanel";
constexpr UINT_PTR kTimer = 1;
// The poll interval; since the list is refreshed on every fifth tick, the list of simulators is
// renewed every 2 seconds, 5 × 400 ms.
constexpr UINT kTickMs = 400;

// Control ids: a block of one hundred per kind, the unit or export index
// added.
constexpr int kInsert = 1000;
// The Jam button of unit 3 is 1103 and its count edit 1303; OnCommand maps an id back to its unit
// by subtracting the base.
constexpr int kJam = 1100;
constexpr int kClear = 1200;
constexpr int kCountEdit = 1300;
constexpr int kCountSet = 1400;
constexpr int kUnitLabel = 1500;
// Export rows use their own blocks, indexed by the Export value: the fault combo of export 2 is
// 2002.
constexpr int kFaultCombo = 2000;
constexpr int kDelayEdit = 2100;
constexpr int kList = 3000;
constexpr int kRefresh = 3001;
constexpr int kManual = 3002;
constexpr int kOffline = 3003;
constexpr int kCalls = 3004;
constexpr int kStatus = 3005;
constexpr int kMark = 3006;
constexpr int kReply = 3007;
constexpr int kHost = 3008;
constexpr int kNotices = 3009;

// The order is the combo index: OnCommand sends kFaultModes[index], and ShowSnapshot turns once
// into 1, always into 2 and anything else into 0.
constexpr std::array<const wchar_t*, 3> kFaultModes{L"off", L"once", L"always"};

// Drops the last three characters of the formatted amount and adds " kr"; labels and Insert
// buttons both use this name.
std::wstring UnitName(sim::Ore value) {
    return sim::FormatKronor(value).substr(0, sim::FormatKronor(value).size() - 3) + L" kr";
}

// The word shown for the level letter of a unit entry; any letter not listed shows as OK.
const wchar_t* LevelWord(wchar_t letter) {
    switch (letter) {
    case L'X':
        return L"Fel";
    case L'E':
        return L"Tom";
    case L'L':
        return L"L\u00e5g";
    case L'H':
        return L"H\u00f6g";
    case L'F':
        return L"Full";
    default:
        return L"OK";
    }
}

// The value of key=... in a snapshot line, up to the next " key=" or the end
// (status= is last and may hold spaces).
std::string Field(const std::string& line, const std::string& key, const std::string& next) {
    // Searched with its leading space, so a key never matches the tail of a longer key; start
    // skips the space, the key and the equals sign. For " units=A faults=B" with next "faults",
    // start is 7 and the result is "A".
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size() + 2;
    const std::size_t end = next.empty() ? std::string::npos : line.find(" " + next + "=", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Always returns at least one part: empty text gives one empty string, and "a,,b" gives a, an
// empty part and b.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

} // namespace

// The window gets this object as its create parameter, so the object must outlive the window.
bool PanelWindow::Create(HINSTANCE instance, int show) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PanelWindow::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    wc.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); // IDI_APPLICATION
    if (!RegisterClassExW(&wc)) {
        return false;
    }
    // No sizing frame or maximize box: every control sits at a fixed position in a 900 by 560
    // window.
    hwnd_ = CreateWindowExW(0, kClassName, L"CashSim \u2013 simulated cash unit",
                            WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                            CW_USEDEFAULT, 900, 560, nullptr, nullptr, instance, this);
    if (!hwnd_) {
        return false;
    }
    ShowWindow(hwnd_, show);
    UpdateWindow(hwnd_);
    return true;
}

LRESULT CALLBACK PanelWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    PanelWindow* self = nullptr;
    // WM_NCCREATE is the first message that carries the create parameter; the pointer is kept in
    // the window's user data for every later message.
    if (message == WM_NCCREATE) {
        self = static_cast<PanelWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<PanelWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    // Messages that arrive before WM_NCCREATE find no pointer yet and get the default handling.
    if (!self) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    // No exception may cross the system's frames.
    try {
        return self->HandleMessage(message, wParam, lParam);
    } catch (...) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT PanelWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_COMMAND:
        // The control id is in the low word, the notification code in the high word.
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_TIMER:
        OnTimer();
        return 0;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    default:
        return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

HWND PanelWindow::Control(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w,
                          int h, int id) {
    // Edit fields get a sunken border, and a child's id travels in the menu parameter; font_ must
    // be set before the first call.
    HWND control = CreateWindowExW(std::wstring_view(cls) == L"EDIT" ? WS_EX_CLIENTEDGE : 0, cls,
                                   text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, hwnd_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return control;
}

void PanelWindow::OnCreate() {
    font_ = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    LOGFONTW bold{};
    GetObjectW(font_, sizeof bold, &bold);
    bold.lfWeight = FW_BOLD;
    // Half as large again; lfHeight keeps its sign, so -11 becomes -16.
    bold.lfHeight = bold.lfHeight * 3 / 2;
    bold_ = CreateFontIndirectW(&bold);

    HWND mark = Control(L"STATIC", L"SIMULATED UNIT \u2013 no real money moves", SS_LEFT, 10, 8,
                        520, 22, kMark);
    // Control gave the heading the normal font; it is switched to the bold one.
    SendMessageW(mark, WM_SETFONT, reinterpret_cast<WPARAM>(bold_), FALSE);

    Control(L"STATIC", L"Running simulators:", SS_LEFT, 10, 40, 200, 16, 0);
    Control(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 10, 58, 200, 120, kList);
    Control(L"BUTTON", L"Refresh", BS_PUSHBUTTON, 10, 180, 80, 24, kRefresh);
    Control(L"STATIC", L"", SS_LEFT, 10, 210, 200, 60, kHost);
    Control(L"BUTTON", L"Manual customer", BS_AUTOCHECKBOX, 10, 280, 200, 20, kManual);
    Control(L"BUTTON", L"Offline", BS_AUTOCHECKBOX, 10, 302, 200, 20, kOffline);
    Control(L"STATIC", L"Last calls:", SS_LEFT, 10, 330, 200, 16, 0);
    Control(L"STATIC", L"", SS_LEFT, 10, 348, 200, 140, kCalls);

    const auto values = sim::MoneyStore::Values();
    Control(L"STATIC", L"Units", SS_LEFT, 230, 40, 200, 16, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // One row per unit, 28 pixels apart: the third unit, i = 2, sits at y = 114.
        const int y = 58 + static_cast<int>(i) * 28;
        const int n = static_cast<int>(i);
        const std::wstring name = UnitName(values[i]);
        Control(L"STATIC", (name + L":").c_str(), SS_LEFT, 230, y + 4, 150, 16, kUnitLabel + n);
        Control(L"BUTTON", (L"Insert " + name).c_str(), BS_PUSHBUTTON, 385, y, 90, 24, kInsert + n);
        Control(L"BUTTON", L"Jam", BS_PUSHBUTTON, 478, y, 40, 24, kJam + n);
        Control(L"BUTTON", L"Clear", BS_PUSHBUTTON, 521, y, 44, 24, kClear + n);
        Control(L"EDIT", L"", ES_NUMBER | ES_AUTOHSCROLL, 570, y + 1, 44, 22, kCountEdit + n);
        Control(L"BUTTON", L"Set", BS_PUSHBUTTON, 617, y, 36, 24, kCountSet + n);
    }

    Control(L"STATIC", L"Exports: fault, delay (ms)", SS_LEFT, 664, 40, 220, 16, 0);
    for (std::size_t j = 0; j < sim::kExportCount; ++j) {
        const int y = 58 + static_cast<int>(j) * 28;
        const int n = static_cast<int>(j);
        const std::string name(sim::ExportName(static_cast<sim::Export>(j)));
        // Without the common prefix, so the names fit beside their fields.
        const std::string shortName = name.rfind("Pelvar", 0) == 0 ? name.substr(6) : name;
        Control(L"STATIC", Utf8ToWide(shortName).c_str(), SS_LEFT, 664, y + 4, 102, 16, 0);
        HWND combo = Control(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, 768, y, 60, 120,
                             kFaultCombo + n);
        for (const wchar_t* mode : kFaultModes) {
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(mode));
        }
        // Starts on off, with the delay at 0, until a snapshot says otherwise.
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
        Control(L"EDIT", L"0", ES_NUMBER | ES_AUTOHSCROLL, 831, y + 1, 40, 22, kDelayEdit + n);
    }
    Control(L"STATIC", L"", SS_LEFT | SS_SUNKEN, 230, 320, 640, 20, kStatus);
    Control(L"STATIC", L"", SS_LEFT, 230, 346, 640, 40, kReply);
    Control(L"STATIC", L"", SS_LEFT, 230, 392, 640, 96, kNotices);
    // Clear disables the unit and export controls until a chosen simulator answers; RefreshList
    // may choose the first one found, and the timer starts polling.
    Clear();
    RefreshList();
    SetTimer(hwnd_, kTimer, kTickMs, nullptr);
}

void PanelWindow::OnDestroy() {
    KillTimer(hwnd_, kTimer);
    // No later request goes out; the stock font needs no delete, only the bold one made in
    // OnCreate.
    chosen_ = 0;
    if (bold_) {
        DeleteObject(bold_);
        bold_ = nullptr;
    }
    // Ends the message loop of the thread that made the window.
    PostQuitMessage(0);
}

void PanelWindow::RefreshList() {
    // The list is rebuilt in full, and the chosen process is selected again while it still runs.
    running_ = FindSimulators();
    HWND list = GetDlgItem(hwnd_, kList);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    int selected = -1;
    for (std::size_t i = 0; i < running_.size(); ++i) {
        const RunningSimulator& s = running_[i];
        const std::wstring line =
            (s.program.empty() ? L"?" : s.program) + L"  (" + std::to_wstring(s.pid) + L")";
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
        if (s.pid == chosen_) {
            selected = static_cast<int>(i);
        }
    }
    // Only when nothing is chosen: OnTimer sets chosen_ to 0 before calling here when its host
    // goes. If chosen_ is set but missing from the list, no entry is selected.
    if (selected < 0 && !running_.empty() && !chosen_) {
        // The next one when the chosen host has gone.
        selected = 0;
        Choose(running_.front().pid);
    }
    // -1 clears the selection.
    SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void PanelWindow::Choose(DWORD pid) {
    // The whole check once, when a simulator is chosen; then each request
    // checks that the pipe is still served by that process.
    SimClient client(pid, Trust::ServerAndModule);
    // Any reply will do here, ok or error; a failed connect or ask leaves nothing chosen and the
    // reason in the host label.
    const std::optional<std::string> reply =
        client.Connected() ? client.Ask(sim::kShowRequest) : std::nullopt;
    if (!reply) {
        chosen_ = 0;
        Clear();
        SetText(kHost, client.Trouble().empty() ? L"Cannot reach process " + std::to_wstring(pid)
                                                : Utf8ToWide(client.Trouble()));
        return;
    }
    chosen_ = pid;
    SetText(kHost, L"Showing process " + std::to_wstring(pid));
    // Fills the panel at once rather than at the next tick.
    OnTimer();
}

void PanelWindow::Send(const std::string& step) {
    if (!chosen_) {
        SetText(kReply, L"No simulator chosen");
        return;
    }
    const std::optional<std::string> reply = Ask(step);
    // The reply is shown whether ok or an error; the refresh after it shows the step's effect at
    // once.
    SetText(kReply, reply ? Utf8ToWide(*reply) : L"The simulator has gone");
    OnTimer();
}

void PanelWindow::OnCommand(int id, int code) {
    const auto values = sim::MoneyStore::Values();
    auto value = [&](int base) {
        // Indexes by the offset from the block base: id 1103 with base kJam gives values[3].
        return std::to_string(values[static_cast<std::size_t>(id - base)]);
    };
    auto exportName = [&](int base) {
        return std::string(sim::ExportName(static_cast<sim::Export>(id - base)));
    };
    auto editText = [&](int editId) {
        wchar_t text[32] = {};
        // At most 31 characters are read; longer input is cut.
        GetDlgItemTextW(hwnd_, editId, text, 32);
        return WideToUtf8(text);
    };
    if (id == kList && code == LBN_SELCHANGE) {
        const LRESULT i = SendDlgItemMessageW(hwnd_, kList, LB_GETCURSEL, 0, 0);
        if (i >= 0 && static_cast<std::size_t>(i) < running_.size()) {
            Choose(running_[static_cast<std::size_t>(i)].pid);
        }
    } else if (id == kRefresh) {
        RefreshList();
    } else if (id == kManual) {
        Send(IsDlgButtonChecked(hwnd_, kManual) ? "customer manual" : "customer auto");
    } else if (id == kOffline) {
        Send(IsDlgButtonChecked(hwnd_, kOffline) ? "offline on" : "offline off");
    } else if (id >= kInsert && id < kInsert + 9) {
        Send("insert " + value(kInsert));
    } else if (id >= kJam && id < kJam + 9) {
        Send("jam " + value(kJam));
    } else if (id >= kClear && id < kClear + 9) {
        Send("clear " + value(kClear));
    } else if (id >= kCountSet && id < kCountSet + 9) {
        // The Set button reads the edit with the same offset: 1404 reads 1304.
        Send("count " + value(kCountSet) + " " + editText(kCountEdit + id - kCountSet));
    } else if (id >= kFaultCombo && id < kFaultCombo + 9 && code == CBN_SELCHANGE) {
        const LRESULT mode = SendDlgItemMessageW(hwnd_, id, CB_GETCURSEL, 0, 0);
        // CB_ERR, -1, and any index past the three modes send nothing.
        if (mode >= 0 && mode < 3) {
            Send("fault " + exportName(kFaultCombo) + " " +
                 WideToUtf8(kFaultModes[static_cast<std::size_t>(mode)]));
        }
    } else if (id >= kDelayEdit && id < kDelayEdit + 9 && code == EN_KILLFOCUS) {
        Send("delay " + exportName(kDelayEdit) + " " + editText(id));
    } else if (id == IDOK) {
        // Enter in a field: what its Set button or leaving it would send.
        const int field = GetDlgCtrlID(GetFocus());
        // The id of the focused control picks the step; Enter in any other control sends nothing.
        if (field >= kDelayEdit && field < kDelayEdit + 9) {
            Send("delay " +
                 std::string(sim::ExportName(static_cast<sim::Export>(field - kDelayEdit))) + " " +
                 editText(field));
        } else if (field >= kCountEdit && field < kCountEdit + 9) {
            Send("count " + std::to_string(values[static_cast<std::size_t>(field - kCountEdit)]) +
                 " " + editText(field));
        }
    }
}

void PanelWindow::SetText(int id, const std::wstring& text) {
    // Reads back at most 511 characters, so a text of 512 or more never matches and is set again
    // each time.
    wchar_t current[512] = {};
    GetDlgItemTextW(hwnd_, id, current, 512);
    // Setting the same text again would make the control flicker.
    if (text != current) {
        SetDlgItemTextW(hwnd_, id, text.c_str());
    }
}

void PanelWindow::OnTimer() {
    // ticks_ counts every call, including those from Choose and Send, so the list refresh comes on
    // every fifth call, and on every call while none is chosen.
    if (++ticks_ % 5 == 0 || !chosen_) {
        RefreshList();
    }
    if (!chosen_) {
        return;
    }
    const std::optional<std::string> reply = Ask(sim::kShowRequest);
    // An error reply counts as gone too, not only a lost connection.
    if (!reply || !sim::IsOkReply(*reply)) {
        const DWORD gone = chosen_;
        chosen_ = 0;
        // Nothing of it is live any more: no counts that look current.
        Clear();
        SetText(kHost, L"The host of process " + std::to_wstring(gone) +
                           L" has exited; choose another simulator");
        RefreshList();
        return;
    }
    // Undoes the disabling done by Clear once the chosen process answers.
    Enable(true);
    ShowSnapshot(*reply);
}

// The panel connects for each request and lets go at once: it holds none of
// the pipe's few instances while it only looks, and a host that went since
// the last tick shows at the next. Each connection checks that the pipe is
// still served by the process chosen, whose modules Choose checked.
std::optional<std::string> PanelWindow::Ask(std::string_view request) {
    SimClient client(chosen_, Trust::Server);
    if (!client.Connected()) {
        return std::nullopt;
    }
    return client.Ask(request);
}

void PanelWindow::ShowSnapshot(const std::string& snapshot) {
    // Each field runs to the key after it, so the order units, faults, delays, customer, offline,
    // calls, notices, status is relied on; a missing key gives an empty text.
    const std::string units = Field(snapshot, "units", "faults");
    const auto values = sim::MoneyStore::Values();
    // "100:O45,...,;2000:O12,...," in the order of the values.
    std::size_t i = 0;
    for (const std::string& section : Split(units, ';')) {
        for (const std::string& entry : Split(section, ',')) {
            const std::size_t colon = entry.find(':');
            // Entries without a colon, with nothing after it, or beyond the known units are
            // skipped; i runs on across sections, so all sections together fill the units in
            // order.
            if (colon == std::string::npos || colon + 1 >= entry.size() || i >= values.size()) {
                continue;
            }
            // For 2000:O12 the letter is O and the count 12.
            const wchar_t letter = static_cast<wchar_t>(entry[colon + 1]);
            const std::wstring count = Utf8ToWide(entry.substr(colon + 2));
            SetText(kUnitLabel + static_cast<int>(i),
                    UnitName(values[i]) + L":  " + count + L" st  " + LevelWord(letter));
            const int edit = kCountEdit + static_cast<int>(i);
            // A field being edited keeps what the technician is typing.
            if (GetFocus() != GetDlgItem(hwnd_, edit)) {
                SetText(edit, count);
            }
            ++i;
        }
    }
    const std::vector<std::string> faults = Split(Field(snapshot, "faults", "delays"), ',');
    for (std::size_t j = 0; j < faults.size() && j < sim::kExportCount; ++j) {
        HWND combo = GetDlgItem(hwnd_, kFaultCombo + static_cast<int>(j));
        if (GetFocus() == combo) {
            continue;
        }
        // Any text other than once or always shows as off.
        const int mode = faults[j] == "once" ? 1 : faults[j] == "always" ? 2 : 0;
        if (SendMessageW(combo, CB_GETCURSEL, 0, 0) != mode) {
            SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(mode), 0);
        }
    }
    const std::vector<std::string> delays = Split(Field(snapshot, "delays", "customer"), ',');
    for (std::size_t j = 0; j < delays.size() && j < sim::kExportCount; ++j) {
        const int edit = kDelayEdit + static_cast<int>(j);
        if (GetFocus() != GetDlgItem(hwnd_, edit)) {
            SetText(edit, Utf8ToWide(delays[j]));
        }
    }
    CheckDlgButton(hwnd_, kManual,
                   Field(snapshot, "customer", "offline") == "manual" ? BST_CHECKED
                                                                      : BST_UNCHECKED);
    CheckDlgButton(hwnd_, kOffline,
                   Field(snapshot, "offline", "calls") == "on" ? BST_CHECKED : BST_UNCHECKED);
    std::wstring calls;
    for (const std::string& call : Split(Field(snapshot, "calls", "notices"), ',')) {
        const std::size_t mark = call.find(":faulted");
        // Everything from :faulted on is dropped and replaced by the marker.
        calls += Utf8ToWide(call.substr(0, mark)) +
                 (mark == std::string::npos ? L"" : L"  (faulted)") + L"\n";
    }
    SetText(kCalls, calls);
    std::wstring notices;
    // Notices are split at the bar with leading spaces dropped; blank ones show nothing, and the
    // heading appears only when one is left.
    for (const std::string& notice : Split(Field(snapshot, "notices", "status"), '|')) {
        const std::size_t start = notice.find_first_not_of(' ');
        if (start != std::string::npos) {
            notices += Utf8ToWide(notice.substr(start)) + L"\n";
        }
    }
    SetText(kNotices, notices.empty() ? L"" : L"Notices:\n" + notices);
    SetText(kStatus, L"Status: " + Utf8ToWide(Field(snapshot, "status", "")));
}

void PanelWindow::Enable(bool on) {
    // Nine rows per block; an id with no control finds none and changes nothing.
    for (int n = 0; n < 9; ++n) {
        for (int base : {kInsert, kJam, kClear, kCountEdit, kCountSet, kFaultCombo, kDelayEdit}) {
            EnableWindow(GetDlgItem(hwnd_, base + n), on);
        }
    }
    EnableWindow(GetDlgItem(hwnd_, kManual), on);
    EnableWindow(GetDlgItem(hwnd_, kOffline), on);
}

// The fault combos and the reply text keep their contents; the rest is emptied and the controls
// disabled.
void PanelWindow::Clear() {
    const auto values = sim::MoneyStore::Values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        SetText(kUnitLabel + static_cast<int>(i), UnitName(values[i]) + L":");
        SetText(kCountEdit + static_cast<int>(i), L"");
    }
    for (int j = 0; j < static_cast<int>(sim::kExportCount); ++j) {
        SetText(kDelayEdit + j, L"");
    }
    CheckDlgButton(hwnd_, kManual, BST_UNCHECKED);
    CheckDlgButton(hwnd_, kOffline, BST_UNCHECKED);
    SetText(kCalls, L"");
    SetText(kStatus, L"");
    SetText(kNotices, L"");
    Enable(false);
}
