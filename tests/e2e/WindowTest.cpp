// The console's window as a user meets it, before any driver is there: where
// it is, what it shows, how Tab moves, what it is called and how it ends.
// Every test runs against the 64-bit and the 32-bit console.
#include "ControlIds.h"
#include "Consoles.h"
#include "Harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

using e2e::ConsoleApp;
using e2e::Rect;

using e2e::Console;
using e2e::kConsoles;

// The form's font: 8 points at 96 dpi.
const LOGFONTW kFormFont = e2e::makeFont(L"MS Sans Serif", -11);

// Labels are as wide as their text.
constexpr int kToText = -1;

struct ControlRow {
    const char* name;
    int id;
    const wchar_t* className;
    Rect rect;
    const wchar_t* text;
    LONG requiredStyle;
    LONG forbiddenStyle;
};

// The memo wraps its lines and shows no scroll bars.
const ControlRow kControls[] = {
    {"Memo1",
     kIdMemo1,
     L"Edit",
     {128, 144, 449, 89},
     L"",
     ES_MULTILINE,
     WS_VSCROLL | WS_HSCROLL | ES_AUTOHSCROLL},
    {"Button8", kIdButton8, L"Button", {128, 32, 75, 25}, L"Logga in", 0, 0},
    {"Button9", kIdButton9, L"Button", {128, 64, 75, 25}, L"Logga ut", 0, 0},
    {"Button10", kIdButton10, L"Button", {128, 96, 75, 25}, L"F1 Ny förs", 0, 0},
    {"Button1", kIdButton1, L"Button", {472, 48, 105, 25}, L"Avsluta försäljning", 0, 0},
    {"ed_Belopp", kIdEdBelopp, L"Edit", {304, 96, 121, 21}, L"100", 0, ES_MULTILINE},
    {"Button2", kIdButton2, L"Button", {472, 88, 105, 25}, L"Växla", 0, 0},
    {"Button3", kIdButton3, L"Button", {16, 32, 75, 25}, L"Restart", 0, 0},
    {"Label1", kIdLabel1, L"Static", {128, 16, kToText, 13}, L"DLL funktioner", 0, 0},
    {"la_Status", kIdLaStatus, L"Static", {128, 128, kToText, 13}, L"Pelvar status:", 0, 0},
    {"la_Deposited", kIdLaDeposited, L"Static", {128, 248, kToText, 13}, L"Deposited amount", 0, 0},
};

const std::vector<int> kTabOrder = {kIdMemo1,   kIdButton8,  kIdButton9, kIdButton10,
                                    kIdButton1, kIdEdBelopp, kIdButton2, kIdButton3};

class ConsoleWindow : public ::testing::TestWithParam<Console> {
protected:
    void SetUp() override {
        exe_ = e2e::windowsPathFromUnix(GetParam().path);
        ASSERT_TRUE(std::filesystem::is_regular_file(exe_))
            << "the " << GetParam().name << " console is not built: " << GetParam().path;
    }

    // A copy in a fresh folder, alone or with the driver given.
    ConsoleApp start(const std::wstring& exeName = L"DrvTest.exe",
                     const std::filesystem::path& driver = {}) {
        folders_.emplace_back(std::make_unique<e2e::TempDir>());
        const e2e::TempDir& dir = *folders_.back();
        if (!driver.empty()) {
            dir.copyIn(driver, L"MurroTolvane.dll");
        }
        return ConsoleApp::start(dir.copyIn(exe_, exeName), {.workDir = dir.path()});
    }

    std::filesystem::path exe_;
    std::vector<std::unique_ptr<e2e::TempDir>> folders_;
};

TEST_P(ConsoleWindow, HasItsPlaceSizeAndCaption) {
    ConsoleApp app = start();
    EXPECT_EQ(app.windowRect(), (Rect{193, 116, 808, 409}));
    EXPECT_EQ(app.caption(), L"Testkonsol för Tolvane-drivrutinen");
}

TEST_P(ConsoleWindow, ControlsHaveTheirClassPlaceTextAndStyle) {
    ConsoleApp app = start();
    for (const ControlRow& c : kControls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.className(c.id), c.className);
        Rect expected = c.rect;
        if (expected.width == kToText) {
            expected.width = e2e::textExtent(kFormFont, c.text).cx;
            ASSERT_GT(expected.width, 0);
        }
        EXPECT_EQ(app.controlRect(c.id), expected);
        EXPECT_EQ(app.text(c.id), c.text);
        const LONG required = c.requiredStyle | WS_CHILD | WS_VISIBLE;
        EXPECT_EQ(app.style(c.id) & required, required) << std::hex << app.style(c.id);
        EXPECT_EQ(app.style(c.id) & c.forbiddenStyle, 0) << std::hex << app.style(c.id);
    }
    EXPECT_EQ(app.lineCount(kIdMemo1), 1);
}

// The font cannot be read from outside the console, so the text on screen is
// compared with the same text drawn here in the form's font.
TEST_P(ConsoleWindow, ControlsShowTheirTextInTheFormFont) {
    ConsoleApp app = start();
    for (const ControlRow& c : kControls) {
        if (c.id == kIdMemo1) {
            continue; // empty; checked below
        }
        SCOPED_TRACE(c.name);
        // A long caption reaches into a button's frame; its dark outer line
        // is all that has to be left out at the sides.
        const bool button = app.className(c.id) == L"Button";
        const Rect shown = app.inkOnScreen(c.id, button ? 1 : 0, button ? 3 : 0);
        const Rect drawn = e2e::inkOfText(kFormFont, c.text);
        EXPECT_EQ(shown.width, drawn.width);
        EXPECT_EQ(shown.height, drawn.height);
    }
    // An edit control places its characters with its font.
    const std::wstring line = L"Deposited amount";
    app.setText(kIdMemo1, line);
    const int last = static_cast<int>(line.size()) - 1;
    EXPECT_EQ(app.charPosition(kIdMemo1, last).x - app.charPosition(kIdMemo1, 0).x,
              e2e::textExtent(kFormFont, line.substr(0, last)).cx);
}

// With the simulator beside the console in its build folder, logging in
// shows the deposited amount, which makes la_Deposited longer.
TEST_P(ConsoleWindow, LabelStaysSizedToALongerText) {
    const std::filesystem::path simulator = exe_.parent_path() / L"MurroTolvane.dll";
    ASSERT_TRUE(std::filesystem::is_regular_file(simulator))
        << "no simulator beside the console: " << e2e::narrow(simulator.wstring());
    ConsoleApp app = start(L"DrvTest.exe", simulator);
    const std::wstring initial = L"Deposited amount";
    app.click(kIdButton8);
    e2e::waitUntil([&] { return app.text(kIdLaDeposited) != initial; }, e2e::kDefaultWait,
                   "la_Deposited to change");
    app.sync();
    const std::wstring text = app.text(kIdLaDeposited);
    const Rect rect = app.controlRect(kIdLaDeposited);
    EXPECT_EQ(rect.width, e2e::textExtent(kFormFont, text).cx) << e2e::narrow(text);
    EXPECT_EQ(rect.height, 13);
    EXPECT_GT(rect.width, e2e::textExtent(kFormFont, initial).cx) << e2e::narrow(text);
}

TEST_P(ConsoleWindow, StartsOnTheMemoAndWalksTheTabOrder) {
    ConsoleApp app = start();
    e2e::waitUntil([&] { return app.focusedId() != 0; }, e2e::kDefaultWait, "a focused control");
    EXPECT_EQ(app.focusedId(), kIdMemo1);

    EXPECT_EQ(app.tabWalk(kIdMemo1), kTabOrder);
    std::vector<int> backwards = {kTabOrder.front()};
    backwards.insert(backwards.end(), kTabOrder.rbegin(), kTabOrder.rend() - 1);
    EXPECT_EQ(app.tabWalk(kIdMemo1, true), backwards);
}

// One round each way, from the memo back to it; stops where Tab gets stuck.
TEST_P(ConsoleWindow, TabAndShiftTabMoveTheFocusInTabOrder) {
    ConsoleApp app = start();
    app.focus(kIdMemo1);
    auto round = [&](bool shift) {
        std::vector<int> visited;
        for (size_t i = 0; i < kTabOrder.size(); ++i) {
            const int before = app.focusedId();
            visited.push_back(app.pressTab(shift));
            if (visited.back() == before) {
                break;
            }
        }
        return visited;
    };
    std::vector<int> forward(kTabOrder.begin() + 1, kTabOrder.end());
    forward.push_back(kTabOrder.front());
    EXPECT_EQ(round(false), forward);

    std::vector<int> backward(kTabOrder.rbegin(), kTabOrder.rend());
    EXPECT_EQ(round(true), backward);

    EXPECT_EQ(app.text(kIdMemo1), L"") << "Tab went into the memo as text";
}

TEST_P(ConsoleWindow, ClosingExitsWithCodeZero) {
    ConsoleApp app = start();
    EXPECT_EQ(app.close(), 0u);
}

// The taskbar shows, for each visible top-level window that is unowned (or
// asks for a button) and is no tool window, its caption.
std::vector<HWND> taskbarWindows(const ConsoleApp& app) {
    std::vector<HWND> found;
    for (HWND w : app.topLevelWindows()) {
        const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
        if (IsWindowVisible(w) && !(ex & WS_EX_TOOLWINDOW) &&
            (!GetWindow(w, GW_OWNER) || (ex & WS_EX_APPWINDOW))) {
            found.push_back(w);
        }
    }
    return found;
}

struct TitleRow {
    const wchar_t* exeName;
    const wchar_t* title;
};

// The file name up to its first dot, lower case after the first character.
const TitleRow kTitles[] = {
    {L"DrvTest.exe", L"Drvtest"},
    {L"my.tool.exe", L"my"},
    {L"DRVTEST.EXE", L"Drvtest"},
    {L"xY.exe", L"xy"},
};

TEST_P(ConsoleWindow, TaskbarButtonShowsTheProgramTitle) {
    for (const TitleRow& row : kTitles) {
        SCOPED_TRACE(e2e::narrow(row.exeName));
        ConsoleApp app = start(row.exeName);
        const std::vector<HWND> buttons = taskbarWindows(app);
        ASSERT_FALSE(buttons.empty()) << "no window of the console has a taskbar button";
        for (HWND w : buttons) {
            EXPECT_EQ(e2e::windowText(w), row.title)
                << "taskbar window of class " << e2e::narrow(e2e::windowClass(w));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleWindow, ::testing::ValuesIn(kConsoles),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
