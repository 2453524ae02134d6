// What the guard records during a technician's session against the scripted
// fixture driver, and saving the trace to a file.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/TraceWindow.h"
#include "console/Unit1.h"
#include "driver/Trace.h"
#include "helpers/Ansi.h"
#include "helpers/Error.h"
#include "helpers/u_Helpers.h"

namespace {

namespace fs = std::filesystem;

// One expected row; a result of "*" means it is not compared, which is used for a fault's
// description.
struct Expected {
    TraceKind kind;
    std::string exportName;
    std::string arguments;
    std::string result;
    bool foreign = false;
};

// The kinds and texts; a fault's result is the description, checked apart.
void ExpectRows(const TraceRing& rows, const std::vector<Expected>& expected) {
    // ASSERT returns early on a size mismatch, so the indexed loop never reads past either list.
    ASSERT_EQ(rows.Size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const TraceRow& row = rows[i];
        const Expected& e = expected[i];
        EXPECT_STREQ(TraceKindName(row.kind), TraceKindName(e.kind));
        EXPECT_EQ(row.exportName, e.exportName);
        EXPECT_EQ(row.arguments, e.arguments);
        if (e.result != "*") {
            EXPECT_EQ(row.result, e.result);
        }
        EXPECT_EQ(row.foreignThread, e.foreign);
        // Only these four kinds carry a duration; every other kind must have a negative
        // durationNs.
        const bool timed = row.kind == TraceKind::Call || row.kind == TraceKind::Fault ||
                           row.kind == TraceKind::Load || row.kind == TraceKind::Unload;
        EXPECT_EQ(row.durationNs >= 0, timed) << row.durationNs;
    }
}

class TraceSession : public ::testing::Test {
protected:
    // The scripted driver reads these FIXTURE_ variables, and DriverTrace is shared by the whole
    // process. Clearing them and switching callback recording off makes each test start with no
    // rows and default driver behaviour.
    void SetUp() override {
        for (const wchar_t* name :
             {L"FIXTURE_LOG", L"FIXTURE_STATUS", L"FIXTURE_MONEY", L"FIXTURE_DEPOSIT",
              L"FIXTURE_DEPOSIT_SAME_THREAD", L"FIXTURE_FAULT", L"FIXTURE_FLOOD"}) {
            SetEnvironmentVariableW(name, nullptr);
        }
        SetTraceCallbacks(false);
        DriverTrace().Clear();
    }
    void TearDown() override {
        // Closes the window, destroys the form and clears the global Form1 so nothing later
        // reaches the destroyed form through it. Draining the queue keeps leftover messages from
        // reaching the next test.
        if (form_) {
            SendMessageA(form_->Handle(), WM_CLOSE, 0, 0);
            form_.reset();
            Form1 = nullptr;
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            }
        }
        SetTraceCallbacks(false);
    }

    // The fixture folder beside the executable, with a trailing backslash; LibraryPath gives it in
    // UTF-8, as the load row records it.
    std::wstring Folder(const wchar_t* name) const { return GetExeFolderW() + name + L"\\"; }
    std::string LibraryPath(const wchar_t* name) const {
        return TraceWideUtf8(Folder(name) + L"MurroTolvane.dll");
    }

    // Makes the form, points the global Form1 at it and collects error texts in errors_ through
    // the sink. The form is created hidden.
    TForm1& Open(const wchar_t* folder) {
        form_ = std::make_unique<TForm1>(Folder(folder));
        Form1 = form_.get();
        form_->SetErrorSink(
            [this](const std::string& text, const std::string&) { errors_.push_back(text); });
        form_->Create(GetModuleHandleW(nullptr), SW_HIDE);
        return *form_;
    }

    // What was recorded since the last take.
    TraceRing Take() {
        // Sized to the recorder's capacity so that one take fits.
        TraceRing rows(kTraceCapacity);
        DriverTrace().TakeInto(rows);
        return rows;
    }

    void Set(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

    std::unique_ptr<TForm1> form_;
    std::vector<std::string> errors_;
};

// Short names so the expected-row tables stay readable.
constexpr auto L = TraceKind::LookUp;
constexpr auto C = TraceKind::Call;

TEST_F(TraceSession, EveryCrossingIsRecordedInOrder) {
    TForm1& form = Open(L"full");
    // Turned on after Open, yet the three start-up rows are there, because UI-thread crossings are
    // recorded without it.
    SetTraceCallbacks(true); // the trace window is open
    ExpectRows(Take(), {{TraceKind::Load, "", LibraryPath(L"full"), "loaded"},
                        {L, "GetCallBack", "", "found"},
                        {C, "GetCallBack", "callback", ""}});

    const Expected status[] = {{L, "PelvarGetOverallStatus", "", "found"},
                               {C, "PelvarGetOverallStatus", "", "\"status\" (6)"}};
    struct Step {
        const char* name;
        void (TForm1::*handler)();
        std::vector<Expected> rows;
    };
    const Step steps[] = {
        // The login's two settings are shown only by their length.
        {"log-in",
         &TForm1::Button8Click,
         {{L, "PelvarLogin", "", "found"},
          {C, "PelvarLogin", "\"*\" (1), \"*\" (1)", "-1"},
          status[0],
          status[1]}},
        {"payment with listing",
         &TForm1::Button1Click,
         {{L, "PelvarFinishPayment", "", "found"},
          {C, "PelvarFinishPayment", "125000 (12,5000)", ""},
          status[0],
          status[1],
          {L, "PelvarGetMoneyStatus", "", "found"},
          {C, "PelvarGetMoneyStatus", "", "\"100:O1,;\" (8)"},
          status[0],
          status[1]}},
        // The deposit arrives while the export waits for its thread, so its
        // row comes before the call's, which is recorded when it returns.
        {"deposit from another thread",
         &TForm1::Button10Click,
         {{L, "PelvarReBegin", "", "found"},
          {TraceKind::Callback, "", "\"12,50\" (5)", "", true},
          {C, "PelvarReBegin", "", "-1"},
          status[0],
          status[1]}},
        {"fault",
         &TForm1::Button2Click,
         {{L, "PelvarFinishChange", "", "found"},
          {TraceKind::Fault, "PelvarFinishChange", "", "*"}}},
    };
    // Tell the scripted driver the money text, the deposit text and which export should fault.
    Set(L"FIXTURE_MONEY", L"100:O1,;");
    Set(L"FIXTURE_DEPOSIT", L"12,50");
    Set(L"FIXTURE_FAULT", L"PelvarFinishChange");
    // "12,5" or "12.5" by the form's separator, so the amount parses to 125000.
    SetWindowTextA(form.ed_Belopp,
                   std::string(1, form.DecimalSeparator()) == "," ? "12,5" : "12.5");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        form.RunHandler(step.handler);
        TraceRing rows = Take();
        // The payment row's expected text holds a comma, so it is rebuilt with the form's
        // separator.
        if (step.handler == &TForm1::Button1Click && form.DecimalSeparator() != ',') {
            // The amount is shown with the user's separator.
            std::string args = "125000 (12" + std::string(1, form.DecimalSeparator()) + "5000)";
            auto expected = step.rows;
            expected[1].arguments = args;
            ExpectRows(rows, expected);
        } else {
            ExpectRows(rows, step.rows);
        }
        if (step.handler == &TForm1::Button2Click) {
            // The error box shows the description the trace records.
            ASSERT_EQ(errors_.size(), 1u);
            ASSERT_EQ(rows.Size(), 2u);
            EXPECT_NE(rows[1].result.find("MurroTolvane.dll"), std::string::npos) << rows[1].result;
            // rfind at position 0 is a prefix test: the error text must begin with the fault row's
            // description.
            EXPECT_EQ(errors_[0].rfind(rows[1].result, 0), 0u) << errors_[0];
        }
    }

    // The restart's log-out faults; the console lets that go, and says so.
    Set(L"FIXTURE_FAULT", L"PelvarLogout");
    // Expected: the log-out faults, a Discarded row repeats that fault's description, then come
    // free, unload and a fresh load. errors_ stays at 1, so this fault raised no error.
    form.RunHandler(&TForm1::Button3Click);
    TraceRing rows = Take();
    ExpectRows(rows, {{L, "PelvarLogout", "", "found"},
                      {TraceKind::Fault, "PelvarLogout", "", "*"},
                      {TraceKind::Discarded, "", "", "*"},
                      {L, "PelvarFree", "", "found"},
                      {C, "PelvarFree", "", ""},
                      {TraceKind::Unload, "", "", ""},
                      {TraceKind::Load, "", LibraryPath(L"full"), "loaded"},
                      {L, "GetCallBack", "", "found"},
                      {C, "GetCallBack", "callback", ""}});
    ASSERT_EQ(rows.Size(), 9u);
    EXPECT_EQ(rows[2].result, rows[1].result);
    EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(TraceSession, AMissingExportIsRecordedAsNotFound) {
    // The "empty" library lacks the exports, so the log-in stops after the failed lookup and
    // records no call row.
    TForm1& form = Open(L"empty");
    form.RunHandler(&TForm1::Button8Click);
    ExpectRows(Take(), {{TraceKind::Load, "", LibraryPath(L"empty"), "loaded"},
                        {L, "GetCallBack", "", "not found"},
                        {L, "PelvarLogin", "", "not found"}});
}

TEST_F(TraceSession, WithoutADriverTheLookUpSaysSo) {
    TForm1& form = Open(L"none");
    form.RunHandler(&TForm1::Button9Click);
    ExpectRows(Take(), {{L, "PelvarLogout", "", "not found (no library loaded)"}});
}

TEST_F(TraceSession, CallbacksAreRecordedOnlyWhileTheTraceIsOpen) {
    TForm1& form = Open(L"full");
    // Discards the start-up rows so that only the deposit's rows are examined.
    Take();
    Set(L"FIXTURE_DEPOSIT", L"1");
    form.RunHandler(&TForm1::Button10Click);
    TraceRing closed = Take();
    for (std::size_t i = 0; i < closed.Size(); ++i) {
        EXPECT_NE(closed[i].kind, TraceKind::Callback);
    }
    // On the UI thread itself, during the call: recorded, and not marked.
    SetTraceCallbacks(true);
    Set(L"FIXTURE_DEPOSIT_SAME_THREAD", L"1");
    form.RunHandler(&TForm1::Button10Click);
    TraceRing open = Take();
    // Index 0 is the ReBegin lookup; 1 and 2 are the same-thread and the other-thread callbacks,
    // on different threads.
    ASSERT_GE(open.Size(), 3u);
    EXPECT_EQ(open[1].kind, TraceKind::Callback);
    EXPECT_FALSE(open[1].foreignThread);
    EXPECT_EQ(open[2].kind, TraceKind::Callback);
    EXPECT_TRUE(open[2].foreignThread);
    EXPECT_NE(open[1].thread, open[2].thread);
}

TEST_F(TraceSession, AFloodKeepsTheNewestRowsAndCountsTheRest) {
    TForm1& form = Open(L"full");
    SetTraceCallbacks(true);
    // 150000 callbacks plus 7 other rows exceed kTraceCapacity, so the ring keeps the newest rows
    // and counts the rest as dropped.
    Set(L"FIXTURE_FLOOD", L"150000");
    form.RunHandler(&TForm1::Button10Click);
    const TraceRing rows = Take();
    ASSERT_EQ(rows.Size(), kTraceCapacity);
    // load, lookup, GetCallBack, lookup, 150 000 callbacks, ReBegin, lookup, status
    EXPECT_EQ(rows.Dropped(), 150000u + 7u - kTraceCapacity);
    // Three rows follow the last callback (ReBegin's call, then the status lookup and call), so
    // size-4 is the 150000th callback.
    EXPECT_EQ(rows[rows.Size() - 4].arguments, "\"150000\" (6)");
}

// Opened after the load at start, the window still shows it: the UI thread's
// crossings are recorded before anyone can open the trace.
TEST_F(TraceSession, TheWindowShowsWhatWasRecordedBeforeItWasOpened) {
    TForm1& form = Open(L"full");
    // The trace window is opened through the form's system-menu command; 3 rows means the start-up
    // load, lookup and GetCallBack.
    SendMessageW(form.Handle(), WM_SYSCOMMAND, kIdTraceMenuItem, 0);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    HWND trace = FindWindowW(kTraceClassName, nullptr);
    ASSERT_NE(trace, nullptr);
    EXPECT_TRUE(IsWindowVisible(trace));
    EXPECT_EQ(SendMessageW(GetDlgItem(trace, kIdTraceList), LVM_GETITEMCOUNT, 0, 0), 3);
    // Closing only hides it, and deposit callbacks are no longer recorded.
    SendMessageW(trace, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(trace));
    EXPECT_FALSE(IsWindowVisible(trace));
    Set(L"FIXTURE_DEPOSIT", L"1");
    form.RunHandler(&TForm1::Button10Click);
    const TraceRing rows = Take();
    // Four rows: the ReBegin lookup and call and the status lookup and call; no callback row,
    // since the hidden window stopped their recording.
    ASSERT_EQ(rows.Size(), 4u);
    EXPECT_EQ(rows[1].exportName, "PelvarReBegin");
}

// ---------------------------------------------------------------------------
// The trace window's buttons, as a technician uses them.

class TempFolder {
public:
    // The folder is named after the process id so that concurrent test processes do not share it.
    // Removal errors are ignored.
    TempFolder() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path_ = fs::path(temp) / ("drvtest_trace_" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A non-ASCII name that already holds "old" must end up holding exactly the text, with no other
// file left in the folder.
TEST(SaveTraceText, WritesTheTextAsGivenReplacingAnEarlierFile) {
    TempFolder folder;
    const fs::path file = folder.Path() / L"logg å.tsv";
    std::ofstream(file) << "old";
    const std::string text = TraceTsvHeader() + "1,000\t42\tcall\tPelvarFree\t\t\t0,010\r\n";
    SaveTraceText(file.wstring(), text);
    EXPECT_EQ(ReadAll(file), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

// A missing parent folder and a path that is a directory must both raise Error naming the path in
// ANSI, and must leave the folder with only the empty "a folder".
TEST(SaveTraceText, RefusesAPathThatCannotBeWrittenAndLeavesEverythingAsItWas) {
    TempFolder folder;
    fs::create_directories(folder.Path() / "a folder");
    const fs::path rows[] = {folder.Path() / "missing folder" / "trace.tsv",
                             folder.Path() / "a folder"};
    for (const fs::path& path : rows) {
        SCOPED_TRACE(path.string());
        try {
            SaveTraceText(path.wstring(), "text");
            ADD_FAILURE() << "saved";
        } catch (const Error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(WideToAnsi(path.wstring())), std::string::npos) << message;
            EXPECT_NE(message.find("could not be saved"), std::string::npos) << message;
        }
    }
    EXPECT_TRUE(fs::is_directory(folder.Path() / "a folder"));
    EXPECT_TRUE(fs::is_empty(folder.Path() / "a folder"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1)
        << "a partial file was left behind";
}

// Sends the menu command and finds the window by its class among top-level windows.
HWND OpenTraceWindow(TForm1& form) {
    SendMessageW(form.Handle(), WM_SYSCOMMAND, kIdTraceMenuItem, 0);
    return FindWindowW(kTraceClassName, nullptr);
}

// Sends the WM_COMMAND a real click would produce, with the control's handle in lParam.
void Click(HWND window, int id) {
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

// Splits on CRLF. Text after the last CRLF is not returned and fails the expectation; empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the last line has no line end";
    return lines;
}

// Returns empty when the clipboard cannot be opened or holds no CF_UNICODETEXT.
std::string ClipboardUtf8(HWND owner) {
    std::string text;
    if (OpenClipboard(owner)) {
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
                text = TraceWideUtf8(wide);
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
    }
    return text;
}

void SetClipboardUtf8(HWND owner, const std::string& text) {
    const std::wstring wide = Utf8ToWide(text);
    // One more wchar_t for the terminator, which CF_UNICODETEXT needs; once SetClipboardData
    // succeeds, the system owns the block.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    std::memcpy(GlobalLock(block), wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(owner));
    EmptyClipboard();
    SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();
}

TEST_F(TraceSession, KopieraCopiesTheSelectedRowsWithAHeader) {
    TForm1& form = Open(L"full");
    const HWND trace = OpenTraceWindow(form);
    ASSERT_NE(trace, nullptr);
    const HWND list = GetDlgItem(trace, kIdTraceList);
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3); // load, lookup, GetCallBack

    // Nothing selected: the clipboard keeps what it had.
    SetClipboardUtf8(trace, "earlier");
    Click(trace, kIdTraceCopy);
    EXPECT_EQ(ClipboardUtf8(trace), "earlier");

    // Selecting rows 0 and 2 should give the header plus the load and GetCallBack lines, with the
    // lookup row skipped.
    for (int item : {0, 2}) {
        LVITEMW state = {};
        state.stateMask = state.state = LVIS_SELECTED;
        SendMessageW(list, LVM_SETITEMSTATE, item, reinterpret_cast<LPARAM>(&state));
    }
    Click(trace, kIdTraceCopy);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    const std::vector<std::string> lines = Lines(ClipboardUtf8(trace));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\r\n", TraceTsvHeader());
    EXPECT_NE(lines[1].find("\tload\t\t" + LibraryPath(L"full") + "\tloaded\t"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("\tcall\tGetCallBack\tcallback\t\t"), std::string::npos) << lines[2];
}

// Long enough for the window's refresh timer to have run twice.
void PumpForAWhile() {
    // Pumps messages every 10 ms for 300 ms.
    const DWORD until = GetTickCount() + 300;
    while (GetTickCount() < until) {
        HandlePendingMessages();
        Sleep(10);
    }
}

std::wstring TextOf(HWND window) {
    // Reads at most 127 characters, which is enough for the button and label texts checked here.
    wchar_t text[128] = {};
    GetWindowTextW(window, text, 128);
    return text;
}

TEST_F(TraceSession, PausaFreezesTheListWhileRecordingGoesOnAndRensaEmptiesIt) {
    TForm1& form = Open(L"full");
    const HWND trace = OpenTraceWindow(form);
    ASSERT_NE(trace, nullptr);
    const HWND list = GetDlgItem(trace, kIdTraceList);
    auto count = [&] { return SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); };
    ASSERT_EQ(count(), 3);

    Click(trace, kIdTracePause);
    EXPECT_EQ(TextOf(GetDlgItem(trace, kIdTracePause)), L"Fortsätt");
    // The four rows are recorded while the list is paused; the unchanged count shows that the
    // timer did not add them.
    form.RunHandler(&TForm1::Button9Click); // four rows: log-out and status
    PumpForAWhile();
    EXPECT_EQ(count(), 3) << "the paused list moved";

    Click(trace, kIdTracePause);
    EXPECT_EQ(TextOf(GetDlgItem(trace, kIdTracePause)), L"Pausa");
    // Resuming shows the waiting rows at once, without waiting for the timer.
    EXPECT_EQ(count(), 7) << "what came during the pause is not shown";

    // Rensa empties the list and resets the dropped-row label; the next four rows show that
    // recording goes on.
    Click(trace, kIdTraceClear);
    EXPECT_EQ(count(), 0);
    form.RunHandler(&TForm1::Button9Click);
    PumpForAWhile();
    EXPECT_EQ(count(), 4) << "recording did not go on after Rensa";
    EXPECT_EQ(TextOf(GetDlgItem(trace, kIdTraceDropped)), L"Tappade rader: 0");
    EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// The common save dialog is driven from another thread while the UI thread
// is inside it, as a technician would type a name and press Save.
class SaveDialogDriver {
public:
    // The thread starts in the initializer list. thread_ is declared last, so every other member,
    // dialog_ and found_ included, is set before Drive can run.
    SaveDialogDriver(HWND owner, std::wstring fileName, bool save)
        : owner_(owner), fileName_(std::move(fileName)), save_(save),
          thread_(CreateThread(nullptr, 0, &Run, this, 0, nullptr)) {}
    // Waits up to 15 s for the thread, so the object is not freed while Drive still uses it.
    ~SaveDialogDriver() {
        WaitForSingleObject(thread_, 15000);
        CloseHandle(thread_);
    }
    bool Found() const { return found_; }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<SaveDialogDriver*>(self)->Drive();
        return 0;
    }
    void Drive() {
        // Polls up to 500 times at 20 ms, about 10 s, for the dialog. If none appears, found_
        // stays false and nothing is sent.
        for (int i = 0; i < 500 && !dialog_; ++i) {
            EnumWindows(&Match, reinterpret_cast<LPARAM>(this));
            if (!dialog_) {
                Sleep(20);
            }
        }
        if (!dialog_) {
            return;
        }
        found_ = true;
        Sleep(100); // let it finish its own start-up
        if (save_) {
            // The file name box: a combo box (cmb13) in newer dialogs, an edit
            // (edt1) in older ones.
            HWND name = GetDlgItem(dialog_, 0x47C);
            if (!name) {
                name = GetDlgItem(dialog_, 0x480);
            }
            SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(fileName_.c_str()));
        }
        // Posted rather than sent, so this thread never blocks on the UI thread that runs the
        // dialog's modal loop.
        PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(save_ ? IDOK : IDCANCEL, BN_CLICKED), 0);
    }
    // #32770 is the standard dialog class; requiring the trace window as owner and visibility
    // picks this dialog, and returning FALSE stops the enumeration.
    static BOOL CALLBACK Match(HWND window, LPARAM self) {
        auto* driver = reinterpret_cast<SaveDialogDriver*>(self);
        wchar_t className[16] = {};
        GetClassNameW(window, className, 16);
        if (std::wstring_view(className) == L"#32770" &&
            GetWindow(window, GW_OWNER) == driver->owner_ && IsWindowVisible(window)) {
            driver->dialog_ = window;
            return FALSE;
        }
        return TRUE;
    }

    HWND owner_;
    std::wstring fileName_;
    bool save_;
    HWND dialog_ = nullptr;
    bool found_ = false;
    HANDLE thread_;
};

TEST_F(TraceSession, SparaSomWritesEveryRowToTheChosenFile) {
    TempFolder folder;
    TForm1& form = Open(L"full");
    // With the three start-up rows this gives seven rows, so the file should hold the header plus
    // seven lines.
    form.RunHandler(&TForm1::Button9Click); // log-out, then the status
    const HWND trace = OpenTraceWindow(form);
    ASSERT_NE(trace, nullptr);
    const fs::path file = folder.Path() / L"anropslogg å.tsv";
    {
        SaveDialogDriver driver(trace, file.wstring(), true);
        Click(trace, kIdTraceSave);
        EXPECT_TRUE(driver.Found()) << "no save dialog owned by the trace window";
    }
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    const std::vector<std::string> lines = Lines(ReadAll(file));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0] + "\r\n", TraceTsvHeader());
    EXPECT_NE(lines[1].find("\tload\t"), std::string::npos) << lines[1];
    EXPECT_NE(lines[5].find("\tcall\tPelvarLogout\t"), std::string::npos) << lines[5];
    EXPECT_NE(lines[7].find("\tcall\tPelvarGetOverallStatus\t"), std::string::npos) << lines[7];

    // Cancelled: nothing is written.
    const fs::path other = folder.Path() / L"inte.tsv";
    {
        SaveDialogDriver driver(trace, other.wstring(), false);
        Click(trace, kIdTraceSave);
        EXPECT_TRUE(driver.Found());
    }
    // After the cancel, only the first saved file is in the folder.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

} // namespace
