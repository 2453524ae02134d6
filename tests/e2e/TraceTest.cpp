// The call trace as a technician meets it: opened from the main window's
// system menu, it fills as buttons are clicked, and closing it only hides it.
// Every test runs against the 64-bit and the 32-bit console.
#include "ControlIds.h"
#include "Harness.h"
#include "console/TraceWindow.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <filesystem>
#include <memory>

namespace {

using e2e::ConsoleApp;

struct Console {
    const char* name;
    const char* path;
};

void PrintTo(const Console& console, std::ostream* out) {
    *out << console.name;
}

const Console kConsoles[] = {
    {"win64", E2E_CONSOLE_WIN64},
    {"win32", E2E_CONSOLE_WIN32},
};

class TraceWindowTest : public ::testing::TestWithParam<Console> {
protected:
    void SetUp() override {
        exe_ = e2e::windowsPathFromUnix(GetParam().path);
        ASSERT_TRUE(std::filesystem::is_regular_file(exe_))
            << "the " << GetParam().name << " console is not built: " << GetParam().path;
    }

    // A copy with the simulator beside it, in a fresh folder.
    ConsoleApp start() {
        dir_ = std::make_unique<e2e::TempDir>();
        dir_->copyIn(exe_.parent_path() / L"MurroTolvane.dll", L"MurroTolvane.dll");
        return ConsoleApp::start(dir_->copyIn(exe_, L"DrvTest.exe"), {.workDir = dir_->path()});
    }

    static HWND FindTrace(const ConsoleApp& app) {
        for (HWND w : app.topLevelWindows()) {
            if (e2e::windowClass(w) == kTraceClassName) {
                return w;
            }
        }
        return nullptr;
    }

    static int ItemCount(HWND trace) {
        return static_cast<int>(
            SendMessageW(GetDlgItem(trace, kIdTraceList), LVM_GETITEMCOUNT, 0, 0));
    }

    std::filesystem::path exe_;
    std::unique_ptr<e2e::TempDir> dir_;
};

TEST_P(TraceWindowTest, OpensFromTheSystemMenuAndFillsAsButtonsAreClicked) {
    ConsoleApp app = start();
    const e2e::Rect before = app.windowRect();
    EXPECT_EQ(FindTrace(app), nullptr) << "the trace is made only when asked for";

    PostMessageW(app.mainWindow(), WM_SYSCOMMAND, kIdTraceMenuItem, 0);
    HWND trace = nullptr;
    e2e::waitUntil(
        [&] {
            trace = FindTrace(app);
            return trace && IsWindowVisible(trace);
        },
        e2e::kDefaultWait, "the trace window");
    EXPECT_EQ(e2e::windowText(trace), L"Anropslogg");
    // The load at start is there already: load, lookup and GetCallBack.
    e2e::waitUntil([&] { return ItemCount(trace) >= 3; }, e2e::kDefaultWait, "the load's rows");

    const int beforeLogin = ItemCount(trace);
    app.click(kIdButton8);
    app.waitForText(kIdLaStatus, L"Stauts: Inloggad");
    // Lookup and call of the log-in and of the status, at the least.
    e2e::waitUntil([&] { return ItemCount(trace) >= beforeLogin + 4; }, e2e::kDefaultWait,
                   "the log-in's rows");

    // Closing hides it; the console goes on as before, and it opens again.
    PostMessageW(trace, WM_CLOSE, 0, 0);
    e2e::waitUntil([&] { return !IsWindowVisible(trace); }, e2e::kDefaultWait, "the trace hidden");
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.windowRect(), before);
    const int hidden = ItemCount(trace);
    app.click(kIdButton9);
    app.waitForText(kIdLaStatus, L"Stauts: Utloggad");
    PostMessageW(app.mainWindow(), WM_SYSCOMMAND, kIdTraceMenuItem, 0);
    e2e::waitUntil([&] { return IsWindowVisible(trace) && ItemCount(trace) > hidden; },
                   e2e::kDefaultWait, "the rows recorded while hidden");
    EXPECT_EQ(FindTrace(app), trace);
    EXPECT_EQ(app.close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Consoles, TraceWindowTest, ::testing::ValuesIn(kConsoles),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
