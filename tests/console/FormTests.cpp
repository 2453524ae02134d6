// The window's handlers, driven in-process against the scripted fixture
// driver, which logs every call it receives to the file named by FIXTURE_LOG.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/Unit1.h"
#include "helpers/Ansi.h"
#include "helpers/u_Helpers.h"

namespace {

namespace fs = std::filesystem;

// Converts the value to UTF-16 first, so a value like "Låg" or a report given as UTF-8 reaches the
// fixture intact.
void SetEnv(const wchar_t* name, const std::string& utf8) {
    SetEnvironmentVariableW(name, Utf8ToWide(utf8).c_str());
}
void ClearEnv(const wchar_t* name) {
    SetEnvironmentVariableW(name, nullptr);
}

// Texts longer than 4095 characters are cut here, so the long-listing test reads the memo through
// GetWindowTextLengthA instead.
std::string Text(HWND window) {
    char buffer[4096] = {};
    GetWindowTextA(window, buffer, sizeof(buffer));
    return buffer;
}

// Handles messages until pred() holds or the time is up.
template <class Pred> bool PumpUntil(Pred pred, int timeoutMs = 5000) {
    // Returns false once the deadline passes. Between checks it handles the pending messages and
    // sleeps 5 ms, so that cross-thread notices sent to the form get dispatched.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        HandlePendingMessages();
        Sleep(5);
    }
    return true;
}

// Remembers one REG_SZ value at construction and puts it back in the destructor, or deletes it if
// it did not exist, so a test can change user settings and leave them as it found them.
class RegistryValue {
public:
    RegistryValue(HKEY root, std::wstring key, std::wstring name)
        : root_(root), key_(std::move(key)), name_(std::move(name)) {
        wchar_t value[256] = {};
        DWORD size = sizeof(value);
        // Reads at most 256 wide characters. Any failure, including a missing value, counts as
        // "had none", and the value is then deleted on destruction.
        had_ = RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_REG_SZ, nullptr, value,
                            &size) == ERROR_SUCCESS;
        old_ = value;
    }
    ~RegistryValue() {
        if (had_) {
            Set(old_);
        } else {
            RegDeleteKeyValueW(root_, key_.c_str(), name_.c_str());
        }
    }
    void Set(const std::wstring& value) {
        // The byte count includes the terminating null: "42" is written as (2 + 1) * 2 = 6 bytes.
        RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }

private:
    HKEY root_;
    std::wstring key_, name_, old_;
    bool had_ = false;
};

// Creates a fresh folder under the temp path and removes it with its contents when the object goes
// out of scope. Errors during removal are ignored.
class TempFolder {
public:
    TempFolder() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id and tick count keep parallel runs apart. The per-process counter keeps
        // two folders made in the same tick apart, as with `current` and `program` in one test.
        path_ = fs::path(temp) / ("drvtest_" + std::to_string(GetCurrentProcessId()) + "_" +
                                  std::to_string(GetTickCount()) + "_" + std::to_string(next_++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }
    std::wstring Folder() const { return path_.wstring() + L"\\"; }

private:
    fs::path path_;
    static inline int next_ = 0;
};

class FormTest : public ::testing::Test {
protected:
    // The decimal_ member is constructed before SetUp runs, so it captures the user's own decimal
    // separator before it is replaced with a comma. Its destructor restores it after the test.
    void SetUp() override {
        // Every setting the fixture reads: one left from an earlier test
        // changes what this one sees (a driver still spoiling the x87 state
        // while it calls back on the UI thread deadlocks 32-bit Wine).
        for (const wchar_t* name :
             {L"FIXTURE_STATUS", L"FIXTURE_MONEY", L"FIXTURE_DEPOSIT",
              L"FIXTURE_DEPOSIT_SAME_THREAD", L"FIXTURE_FAULT", L"FIXTURE_FLOOD", L"FIXTURE_FPU",
              L"FIXTURE_LOGIN_RESULT", L"FIXTURE_REBEGIN_RESULT"}) {
            ClearEnv(name);
        }
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // One log file per test, named from the process id and a counter, so tests and parallel
        // runs never read each other's calls.
        logPath_ = fs::path(temp) / ("drvtest_fixture_" + std::to_string(GetCurrentProcessId()) +
                                     "_" + std::to_string(counter_++) + ".log");
        // Any log left from an earlier run is removed, so Log() starts empty and the first lines
        // are those of this test's library load.
        fs::remove(logPath_);
        SetEnvironmentVariableW(L"FIXTURE_LOG", logPath_.wstring().c_str());
        // With a comma as separator "12,5" parses and "12.5" is refused, which is what the amount
        // tests expect.
        decimal_.Set(L",");
    }

    void TearDown() override {
        if (form_) {
            Close();
        }
        fs::remove(logPath_);
    }

    // The form is created hidden for the given folder, and the global Form1 points at it until
    // Close. Errors reported through the sink are collected into errors_ and captions_ so that
    // tests can check them.
    TForm1& Open(const std::wstring& folder) {
        form_ = std::make_unique<TForm1>(folder);
        Form1 = form_.get();
        form_->SetErrorSink([this](const std::string& text, const std::string& caption) {
            errors_.push_back(text);
            captions_.push_back(caption);
        });
        form_->Create(GetModuleHandleW(nullptr), SW_HIDE);
        // The separator set in SetUp reaches the form as the system announces it.
        SendMessageA(form_->Handle(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>("intl"));
        return *form_;
    }
    TForm1& OpenFull() { return Open(GetExeFolderW() + L"full\\"); }
    TForm1& OpenEmpty() { return Open(GetExeFolderW() + L"empty\\"); }

    void Close() {
        SendMessageA(form_->Handle(), WM_CLOSE, 0, 0);
        // The object is destroyed only after WM_CLOSE has been handled, and Form1 is cleared so
        // that no stale pointer outlives it.
        form_.reset();
        Form1 = nullptr;
        // The closed window asked the loop to end; this thread goes on testing.
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream in(logPath_);
        for (std::string line; std::getline(in, line);) {
            // A log written with CRLF endings would otherwise leave a '\r' on each line and fail
            // every string comparison.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        return lines;
    }
    // The calls logged after the first `skip` lines.
    std::vector<std::string> LogFrom(std::size_t skip) const {
        auto lines = Log();
        // The skip is clamped to the log's size, so a log that shrank or was never written yields
        // an empty list instead of an iterator past the end.
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())),
                lines.end()};
    }

    // Runs the handler through the form's own RunHandler rather than calling it directly, so it
    // goes through the same path a real click would.
    void Click(void (TForm1::*handler)()) { form_->RunHandler(handler); }

    std::unique_ptr<TForm1> form_;
    std::vector<std::string> errors_;
    std::vector<std::string> captions_;
    fs::path logPath_;
    RegistryValue decimal_{HKEY_CURRENT_USER, L"Control Panel\\International", L"sDecimal"};
    static inline int counter_ = 0;
};

// Loading the library logs "load", and the form then asks for the callback export.
TEST_F(FormTest, LoadRegistersTheCallback) {
    OpenFull();
    EXPECT_EQ(Log(), (std::vector<std::string>{"load", "GetCallBack"}));
}

// The amount is read from the edit field when the click happens and sent as an integer count of
// ten-thousandths. For example, "12,5" becomes 12.5 × 10000 = 125000, and "1E14" becomes 10^18.
// "922337203685477,5807" is exactly the int64 maximum.
TEST_F(FormTest, AmountIsReadAtTheClickAndPassedInTenThousandths) {
    struct Row {
        const char* text;
        const char* call;  // expected log line, or nullptr
        const char* error; // expected error box text, or nullptr
    };
    // The rows "2,00005" → 20000 and "0,00005" → 0 show that a fifth decimal does not round up.
    // "1E15" would give 10^19, which exceeds the int64 maximum, so it is refused without any call.
    const Row rows[] = {
        {"100", "PelvarFinishPayment(1000000,0)", nullptr},
        {"12,5", "PelvarFinishPayment(125000,0)", nullptr},
        {"2,00005", "PelvarFinishPayment(20000,0)", nullptr},
        {"0,00005", "PelvarFinishPayment(0,0)", nullptr},
        {"0,00004", "PelvarFinishPayment(0,0)", nullptr},
        {",", "PelvarFinishPayment(0,0)", nullptr},
        {"-3,5", "PelvarFinishPayment(-35000,0)", nullptr},
        {"  7  ", "PelvarFinishPayment(70000,0)", nullptr},
        {"1E14", "PelvarFinishPayment(1000000000000000000,0)", nullptr},
        {"922337203685477,5807", "PelvarFinishPayment(9223372036854775807,0)", nullptr},
        {"12.5", nullptr, "'12.5' is not a valid floating point value."},
        {"1 000", nullptr, "'1 000' is not a valid floating point value."},
        {"", nullptr, "'' is not a valid floating point value."},
        {"abc", nullptr, "'abc' is not a valid floating point value."},
        {"1E15", nullptr, "Invalid floating point operation."},
        {"-1E15", nullptr, "Invalid floating point operation."},
    };
    TForm1& form = OpenFull();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        errors_.clear();
        const std::size_t before = Log().size();
        SetWindowTextA(form.ed_Belopp, row.text);
        Click(&TForm1::Button1Click);
        const auto calls = LogFrom(before);
        if (row.call) {
            // gtest evaluates the streamed message only when the expectation fails, so front() is
            // reached only when errors_ is not empty. The same holds for calls.front() below.
            EXPECT_TRUE(errors_.empty()) << errors_.front();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.front(), row.call);
        } else {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], row.error);
            EXPECT_TRUE(calls.empty()) << "the library was called: " << calls.front();
        }
    }
    // Every error box in this test is reported with this caption.
    EXPECT_EQ(captions_.front(), "console_handlers");
}

// A report lists comma-closed entries of the form amount:status+count. In these rows, amounts
// before ';' are shown as amount/100 and those after it carry "kr". O, L, F, X and E become OK,
// Låg, Full, Fel and Tom, and any other letter is shown as it stands.
TEST_F(FormTest, MoneyReportBecomesListingLines) {
    struct Row {
        const char* report;
        std::vector<const char*> lines; // UTF-8
        const char* error;
    };
    // "50:O12" has no closing comma and gives no line. "500:," keeps both empty fields as "5 st ".
    // A bad amount or an overflow stops the listing after the lines already made and reports one
    // error.
    const Row rows[] = {
        {"50:O12,100:L3,;2000:F40,", {"0,5 12st OK", "1 3st Låg", "20kr 40st Full"}, nullptr},
        {"50:O12", {}, nullptr},
        {";100:X0,", {"1kr 0st Fel"}, nullptr},
        {"500:Z7,500:,1:E,", {"5 7st Z", "5 st ", "0,01 st Tom"}, nullptr},
        {"100:O1,x:O2,200:O3,", {"1 1st OK"}, "'x' is not a valid floating point value."},
        {"100:O1,;1E4000:F1,", {"1 1st OK"}, "Floating point overflow."},
        {"", {}, nullptr},
    };
    TForm1& form = OpenFull();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.report);
        errors_.clear();
        SetWindowTextA(form.Memo1, "");
        SetEnv(L"FIXTURE_MONEY", row.report);
        Click(&TForm1::Button1Click);
        std::string expected;
        for (const char* line : row.lines) {
            // Each listing line is preceded by CRLF. The expected UTF-8 text is converted to the
            // ANSI code page, because the memo is read back with GetWindowTextA.
            expected += "\r\n" + Utf8ToAnsi(line);
        }
        EXPECT_EQ(Text(form.Memo1), expected);
        if (row.error) {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], row.error);
        } else {
            EXPECT_TRUE(errors_.empty()) << errors_.front();
        }
    }
}

TEST_F(FormTest, DriverThatSpoilsTheFloatingPointStateChangesNoResult) {
    // After each call the driver leaves 53-bit precision and unmasked
    // exceptions behind; the largest amount needs all 64 bits of mantissa.
    TForm1& form = OpenFull();
    SetEnv(L"FIXTURE_FPU", "1");
    SetEnv(L"FIXTURE_MONEY", "50:O12,100:L3,;2000:F40,");
    // The second click runs after the driver has spoiled the state once. Both amounts must still
    // arrive exactly and the listing must repeat unchanged.
    for (const char* text : {"922337203685477,5807", "2,00005"}) {
        SetWindowTextA(form.ed_Belopp, text);
        Click(&TForm1::Button1Click);
    }
    const auto log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "PelvarFinishPayment(9223372036854775807,0)"),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "PelvarFinishPayment(20000,0)"), log.end());
    const std::string listing =
        "\r\n0,5 12st OK\r\n" + Utf8ToAnsi("1 3st Låg") + "\r\n20kr 40st Full";
    EXPECT_EQ(Text(form.Memo1), listing + listing);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(FormTest, TwoPaymentsAppendTwoListingsBelowTheEmptyLine) {
    TForm1& form = OpenFull();
    // One entry before ';' and nothing after. Each click appends "\r\n1 1st OK", so the memo
    // starts with an empty line.
    SetEnv(L"FIXTURE_MONEY", "100:O1,;");
    Click(&TForm1::Button1Click);
    Click(&TForm1::Button1Click);
    EXPECT_EQ(Text(form.Memo1), "\r\n1 1st OK\r\n1 1st OK");
}

TEST_F(FormTest, LongListingsAreNeverCut) {
    // Far beyond the 32 K characters an edit control takes by default (the
    // report itself stays within what an environment variable holds).
    TForm1& form = OpenFull();
    std::string report;
    // 2500 entries of amounts 100 to 250000 give 2500 listing lines per click. Two clicks give
    // 5000 lines, so 5000 '\n' characters and well over 64 K characters of text.
    for (int i = 1; i <= 2500; ++i) {
        report += std::to_string(i * 100) + ":O" + std::to_string(i) + ",";
    }
    SetEnv(L"FIXTURE_MONEY", report);
    Click(&TForm1::Button1Click);
    Click(&TForm1::Button1Click);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    const int length = GetWindowTextLengthA(form.Memo1);
    // The buffer is sized from the reported length plus the terminator, then trimmed, so no text
    // is lost the way a fixed 4096-byte buffer would lose it.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    GetWindowTextA(form.Memo1, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    EXPECT_GT(length, 64 * 1024);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
    EXPECT_TRUE(text.ends_with("\r\n2500 2500st OK")) << text.substr(text.size() - 40);
}

TEST_F(FormTest, PaymentRefreshesStatusBeforeAndAfterTheReport) {
    OpenFull();
    // With the amount field as the form opens it, the call carries 1000000, which is 100 in
    // ten-thousandths.
    const std::size_t before = Log().size();
    Click(&TForm1::Button1Click);
    // The overall status is refreshed both before and after the money report is read.
    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"PelvarFinishPayment(1000000,0)", "PelvarGetOverallStatus",
                                        "PelvarGetMoneyStatus", "PelvarGetOverallStatus"}));
}

TEST_F(FormTest, CommandsCallTheirExportAndRefreshTheStatus) {
    struct Row {
        void (TForm1::*handler)();
        std::vector<std::string> calls;
    };
    // Log-in sends "1","1" when no per-user override is set. The change command is the only one
    // here with no status refresh after it.
    const Row rows[] = {
        {&TForm1::Button8Click, {"PelvarLogin(\"1\",\"1\")", "PelvarGetOverallStatus"}},
        {&TForm1::Button9Click, {"PelvarLogout", "PelvarGetOverallStatus"}},
        {&TForm1::Button10Click, {"PelvarReBegin", "PelvarGetOverallStatus"}},
        {&TForm1::Button2Click, {"PelvarFinishChange"}},
    };
    OpenFull();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.calls.front());
        const std::size_t before = Log().size();
        Click(row.handler);
        EXPECT_EQ(LogFrom(before), row.calls);
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FormTest, StatusIsShownBehindThePrefixEvenWhenEmpty) {
    TForm1& form = OpenFull();
    SetEnv(L"FIXTURE_STATUS", "Inloggad & klar");
    Click(&TForm1::Button8Click);
    // The status text follows the prefix exactly as given, ampersand included. An empty status
    // still leaves the prefix and its blank.
    EXPECT_EQ(Text(form.la_Status), "Stauts: Inloggad & klar");
    SetEnv(L"FIXTURE_STATUS", "");
    Click(&TForm1::Button9Click);
    EXPECT_EQ(Text(form.la_Status), "Stauts: ");
}

TEST_F(FormTest, ChangeLeavesTheStatusLineAlone) {
    TForm1& form = OpenFull();
    SetEnv(L"FIXTURE_STATUS", "changed");
    Click(&TForm1::Button2Click);
    // The label keeps the text it had when the form opened, although the fixture would now report
    // "changed".
    EXPECT_EQ(Text(form.la_Status), "Pelvar status:");
}

TEST_F(FormTest, LabelsGrowAndShrinkWithTheirText) {
    TForm1& form = OpenFull();
    RECT initial, longer, shorter;
    GetWindowRect(form.la_Status, &initial);
    SetEnv(L"FIXTURE_STATUS", "a much longer status text than before");
    Click(&TForm1::Button8Click);
    GetWindowRect(form.la_Status, &longer);
    SetEnv(L"FIXTURE_STATUS", "");
    Click(&TForm1::Button8Click);
    GetWindowRect(form.la_Status, &shorter);
    // The width follows the text in both directions: it is wider than the initial label for the
    // long status and narrower for the empty one. The height stays at 13 pixels.
    EXPECT_GT(longer.right - longer.left, initial.right - initial.left);
    EXPECT_LT(shorter.right - shorter.left, initial.right - initial.left);
    EXPECT_EQ(longer.bottom - longer.top, 13);
}

// The library in "empty" loads but provides none of the exports.
TEST_F(FormTest, LibraryWithoutExportsMakesEveryCommandDoNothing) {
    TForm1& form = OpenEmpty();
    SetWindowTextA(form.ed_Belopp, "not a number");
    for (auto handler : {&TForm1::Button8Click, &TForm1::Button9Click, &TForm1::Button10Click,
                         &TForm1::Button1Click, &TForm1::Button2Click}) {
        Click(handler);
    }
    // Even the amount that cannot be parsed raises no error, so no handler reached its parsing or
    // its call. Labels and memo keep the texts they had when the form opened.
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(Text(form.la_Status), "Pelvar status:");
    EXPECT_EQ(Text(form.la_Deposited), "Deposited amount");
    EXPECT_EQ(Text(form.Memo1), "");
    EXPECT_EQ(Log(), (std::vector<std::string>{"load"}));
}

// The restart logs out, refreshes the status, frees, unloads and loads again. The pause between
// unloading and loading must take at least 500 ms.
TEST_F(FormTest, RestartLogsOutReleasesPausesAndLoadsAgain) {
    OpenFull();
    const std::size_t before = Log().size();
    const auto start = std::chrono::steady_clock::now();
    Click(&TForm1::Button3Click);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"PelvarLogout", "PelvarGetOverallStatus", "PelvarFree",
                                        "unload", "load", "GetCallBack"}));
}

// The two messages are posted before the restart starts and are handled while it pauses. They
// carry control ids 108 and 103 with the handles of Button8 and Button3, as a real click would.
TEST_F(FormTest, ClicksDuringTheRestartPauseFindNoLibrary) {
    TForm1& form = OpenFull();
    const std::size_t before = Log().size();
    // Handled inside the pause: a log-in finds no library, and a second
    // restart is ignored, so the library is loaded once.
    PostMessageA(form.Handle(), WM_COMMAND, MAKEWPARAM(108, BN_CLICKED),
                 reinterpret_cast<LPARAM>(form.Button8));
    PostMessageA(form.Handle(), WM_COMMAND, MAKEWPARAM(103, BN_CLICKED),
                 reinterpret_cast<LPARAM>(form.Button3));
    Click(&TForm1::Button3Click);
    // No PelvarLogin appears and "load" appears once, so neither posted click reached a library.
    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"PelvarLogout", "PelvarGetOverallStatus", "PelvarFree",
                                        "unload", "load", "GetCallBack"}));
}

TEST_F(FormTest, ClosingDuringTheRestartPauseEndsWithoutLoadingAgain) {
    TForm1& form = OpenFull();
    const std::size_t before = Log().size();
    // Handled during the restart's pause: the log ends at "unload", with no second load.
    PostMessageA(form.Handle(), WM_CLOSE, 0, 0);
    Click(&TForm1::Button3Click);
    EXPECT_EQ(LogFrom(before), (std::vector<std::string>{"PelvarLogout", "PelvarGetOverallStatus",
                                                         "PelvarFree", "unload"}));
    // The window is already closed, so the form is dropped directly rather than through Close,
    // which would send WM_CLOSE again. The queue is then drained so that the loop's quit request
    // does not reach later tests.
    form_.reset();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST_F(FormTest, DepositsFromAnotherThreadReachTheLabel) {
    TForm1& form = OpenFull();
    SetEnv(L"FIXTURE_DEPOSIT", "12,50");
    Click(&TForm1::Button10Click);
    // The text arrives from another thread, so the label changes only once the pumped messages are
    // handled. Hence the polling with a timeout.
    EXPECT_TRUE(PumpUntil([&] { return Text(form.la_Deposited) == "Deposited amount: 12,50"; }))
        << Text(form.la_Deposited);
}

TEST_F(FormTest, DepositOnTheUiThreadIsShownAtOnce) {
    TForm1& form = OpenFull();
    SetEnv(L"FIXTURE_DEPOSIT", "");
    SetEnv(L"FIXTURE_DEPOSIT_SAME_THREAD", "1");
    Click(&TForm1::Button10Click);
    // The empty text leaves just the prefix with its blank.
    EXPECT_TRUE(PumpUntil([&] { return Text(form.la_Deposited) == "Deposited amount: "; }))
        << Text(form.la_Deposited);
}

TEST_F(FormTest, CallbackFloodEndsOnTheLastText) {
    TForm1& form = OpenFull();
    // 100000 deposit callbacks arrive in a burst. The label must end on the last text, "100000".
    SetEnv(L"FIXTURE_FLOOD", "100000");
    Click(&TForm1::Button10Click);
    EXPECT_TRUE(PumpUntil([&] { return Text(form.la_Deposited) == "Deposited amount: 100000"; }))
        << Text(form.la_Deposited);
    // Coalesced: no backlog of notices is left in the queue.
    MSG msg;
    int pending = 0;
    // Only WM_APP + 1 messages for this window are counted and removed. More than one left would
    // mean a notice is queued for each callback instead of being coalesced.
    while (PeekMessageA(&msg, form.Handle(), WM_APP + 1, WM_APP + 1, PM_REMOVE)) {
        ++pending;
    }
    EXPECT_LE(pending, 1);
}

TEST_F(FormTest, FaultInACommandIsReportedAndTheConsoleGoesOn) {
    OpenFull();
    // The fixture faults inside PelvarReBegin. The click reports exactly one error naming the
    // library file.
    SetEnv(L"FIXTURE_FAULT", "PelvarReBegin");
    Click(&TForm1::Button10Click);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("MurroTolvane.dll"), std::string::npos) << errors_[0];
    ClearEnv(L"FIXTURE_FAULT");
    const std::size_t before = Log().size();
    // Once the fault is cleared, the same command runs normally, with its status refresh, and adds
    // no error.
    Click(&TForm1::Button10Click);
    EXPECT_EQ(LogFrom(before),
              (std::vector<std::string>{"PelvarReBegin", "PelvarGetOverallStatus"}));
    EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(FormTest, FaultsDuringRestartAreSilentAndTheRestartCompletes) {
    struct Row {
        const char* fault;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        // The log-out's fault skips its status refresh only.
        {"PelvarLogout", {"PelvarLogout", "PelvarFree", "unload", "load", "GetCallBack"}},
        // A failed PelvarFree keeps the library loaded: no unload, no fresh load.
        {"PelvarFree", {"PelvarLogout", "PelvarGetOverallStatus", "PelvarFree", "GetCallBack"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        // A private copy: the library that stays loaded must not be the one
        // the other tests load and unload.
        TempFolder folder;
        // Each row gets a new folder and form, closed again at the end of the row, so a library
        // kept loaded in one row does not carry into the next.
        fs::copy_file(fs::path(GetExeFolderW()) / "full" / "MurroTolvane.dll",
                      folder.Path() / "MurroTolvane.dll");
        Open(folder.Folder());
        SetEnv(L"FIXTURE_FAULT", row.fault);
        const std::size_t before = Log().size();
        Click(&TForm1::Button3Click);
        EXPECT_EQ(LogFrom(before), row.calls);
        // Faults during a restart are not reported to the user.
        EXPECT_TRUE(errors_.empty()) << errors_.front();
        ClearEnv(L"FIXTURE_FAULT");
        Close();
    }
}

TEST_F(FormTest, LoginSettingsCanBeOverriddenPerUser) {
    // Both values are restored or deleted when the test ends, even if an assertion fails.
    RegistryValue first(HKEY_CURRENT_USER, L"Software\\Tolvane\\DrvTest", L"LoginArg1");
    RegistryValue second(HKEY_CURRENT_USER, L"Software\\Tolvane\\DrvTest", L"LoginArg2");
    OpenFull();
    // The setting is changed after the form opened, so it is read at each log-in rather than once
    // at load.
    first.Set(L"7");
    std::size_t before = Log().size();
    Click(&TForm1::Button8Click);
    EXPECT_EQ(LogFrom(before).front(), "PelvarLogin(\"7\",\"1\")");
    EXPECT_TRUE(errors_.empty());

    second.Set(L"42");
    before = Log().size();
    Click(&TForm1::Button8Click);
    // The value "42" for LoginArg2 is refused before any call. The error names the setting but
    // must not echo the value.
    EXPECT_TRUE(LogFrom(before).empty());
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("LoginArg2"), std::string::npos) << errors_[0];
    EXPECT_EQ(errors_[0].find("42"), std::string::npos) << "the value must not be shown";
}

TEST_F(FormTest, RestartPicksUpALibraryCopiedInMeanwhile) {
    TempFolder folder;
    TForm1& form = Open(folder.Folder());
    // The folder is empty when the form opens, so no library handle exists yet.
    EXPECT_FALSE(form.DriverHandle);
    fs::copy_file(fs::path(GetExeFolderW()) / "full" / "MurroTolvane.dll",
                  folder.Path() / "MurroTolvane.dll");
    const auto start = std::chrono::steady_clock::now();
    Click(&TForm1::Button3Click);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(form.DriverHandle);
    // Only "load" and "GetCallBack" appear: with nothing loaded before, the restart logs nothing
    // for log-out or free.
    EXPECT_EQ(Log(), (std::vector<std::string>{"load", "GetCallBack"}));
    Close();
}

TEST_F(FormTest, AFolderNamedLikeTheLibraryIsNotALibrary) {
    TempFolder folder;
    // A directory carrying the library's file name must not count as a library, and a log-in then
    // must be silent.
    fs::create_directories(folder.Path() / "MurroTolvane.dll");
    TForm1& form = Open(folder.Folder());
    EXPECT_FALSE(form.DriverHandle);
    Click(&TForm1::Button8Click);
    EXPECT_TRUE(errors_.empty());
    Close();
}

TEST_F(FormTest, OnlyTheLibraryInTheProgramFolderIsEverLoaded) {
    // A full driver in the current directory, one without exports in the
    // program's folder: the one in the program's folder must be the one used.
    TempFolder current, program;
    fs::copy_file(fs::path(GetExeFolderW()) / "full" / "MurroTolvane.dll",
                  current.Path() / "MurroTolvane.dll");
    fs::copy_file(fs::path(GetExeFolderW()) / "empty" / "MurroTolvane.dll",
                  program.Path() / "MurroTolvane.dll");
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    // The current directory is changed only for the time the form is open, and restored before the
    // log is checked.
    SetCurrentDirectoryW(current.Path().c_str());
    Open(program.Folder());
    Click(&TForm1::Button8Click);
    Close();
    SetCurrentDirectoryW(previous);
    // Both copies write to the same log. Only the export-less program-folder copy's load and
    // unload appear, with no PelvarLogin, so the full copy in the current directory was never
    // used.
    EXPECT_EQ(Log(), (std::vector<std::string>{"load", "unload"}));

    // And with nothing in the program's folder, the copy in the current
    // directory is not loaded either.
    TempFolder empty;
    SetCurrentDirectoryW(current.Path().c_str());
    TForm1& form = Open(empty.Folder());
    EXPECT_FALSE(form.DriverHandle);
    Close();
    SetCurrentDirectoryW(previous);
    // The log is unchanged from the first half, so nothing was loaded from the current directory.
    EXPECT_EQ(Log(), (std::vector<std::string>{"load", "unload"}));
}

} // namespace
