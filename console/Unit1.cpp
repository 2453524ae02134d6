#include "console/Unit1.h"

#include <commctrl.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <mutex>
#include <stdexcept>

#include "console/ControlIds.h"
#include "driver/Exports.h"
#include "driver/Guard.h"
#include "driver/Lifetime.h"
#include "driver/LoginStrings.h"
#include "driver/WideString.h"
#include "helpers/Ansi.h"
#include "helpers/Error.h"
#include "helpers/ErrorText.h"
#include "helpers/Locale.h"
#include "helpers/Lock.h"
#include "helpers/LevelWords.h"
#include "helpers/Numbers.h"
#include "helpers/u_Helpers.h"

TForm1* Form1 = nullptr;

namespace {

constexpr const char* kApplicationClassName = "TApplication";
constexpr const char* kCaptionUtf8 = "Testkonsol för Tolvane-drivrutinen";
constexpr const wchar_t* kLibraryFileName = L"MurroTolvane.dll";
constexpr const wchar_t* kStatusPrefix = L"Stauts: ";
constexpr const wchar_t* kDepositPrefix = L"Deposited amount: ";
constexpr int kDepositPrefixLength =
    static_cast<int>(std::char_traits<wchar_t>::length(kDepositPrefix));
constexpr DWORD kRestartPauseMs = 500;
constexpr int kLabelHeight = 13;
constexpr UINT kDepositNotice = WM_APP + 1;
constexpr auto kDepositPaintEvery = std::chrono::milliseconds(20);

// The latest deposit text, handed from whatever thread the driver calls on to
// the UI thread. Only the latest text matters, so a flood of notices keeps one
// string and at most one message in the queue. It is never destroyed: a
// driver thread may still call after the window is gone.
struct DepositMailbox {
    ShortLock lock;
    std::string latest;
    bool posted = false;
    HWND window = nullptr; // nullptr once the window is gone
    DWORD uiThread = 0;
};

DepositMailbox& Mailbox() {
    static auto* mailbox = new DepositMailbox;
    return *mailbox;
}

std::string CodePageLowerCase(std::string_view text) {
    std::string lower(text);
    if (!lower.empty()) {
        CharLowerBuffA(lower.data(), static_cast<DWORD>(lower.size()));
    }
    return lower;
}

std::string ModulePathAnsi() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string WindowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    const int n = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return text;
}

bool FileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The memo would otherwise take Tab as text; Tab and Shift+Tab must move the
// focus like everywhere else in the window.
LRESULT CALLBACK MemoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR) {
    if (message == WM_GETDLGCODE) {
        LRESULT code = DefSubclassProc(window, message, wParam, lParam);
        const MSG* msg = reinterpret_cast<const MSG*>(lParam);
        if (msg && msg->message == WM_KEYDOWN && msg->wParam == VK_TAB) {
            code &= ~static_cast<LRESULT>(DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
        }
        return code;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

} // namespace

// ---------------------------------------------------------------------------
// DriverModule

void DriverModule::Assign(HMODULE module) {
    Reset();
    module_ = module;
}

void DriverModule::Reset() {
    if (module_) {
        HMODULE module = module_;
        module_ = nullptr;
        UnloadDriverLibrary(module);
    }
}

// ---------------------------------------------------------------------------
// Creation and messages

TForm1::TForm1(std::wstring driverFolder) : driverFolder_(std::move(driverFolder)) {
    if (driverFolder_.empty()) {
        driverFolder_ = GetExeFolderW();
    }
    title_ = ProgramTitle(ModulePathAnsi(), CodePageLowerCase);
    decimalSeparator_ = ReadDecimalSeparator();
    levelWords_ = CodePageLevelWords();
    errorSink_ = [this](const std::string& text, const std::string& caption) {
        MessageBoxA(window_, text.c_str(), caption.c_str(), MB_OK | MB_ICONSTOP);
    };
}

TForm1::~TForm1() {
    {
        std::lock_guard<ShortLock> guard(Mailbox().lock);
        if (Mailbox().window == window_) {
            Mailbox().window = nullptr;
        }
    }
    if (window_) {
        SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (application_) {
        SetWindowLongPtrA(application_, GWLP_USERDATA, 0);
        DestroyWindow(application_);
    }
    if (Form1 == this) {
        Form1 = nullptr;
    }
}

void TForm1::Create(HINSTANCE instance, int showCommand) {
    const HBRUSH buttonFace = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    WNDCLASSEXA formClass = {};
    formClass.cbSize = sizeof(formClass);
    formClass.lpfnWndProc = FormProc;
    formClass.hInstance = instance;
    formClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    formClass.hIcon = LoadIcon(instance, MAKEINTRESOURCE(1));
    formClass.hbrBackground = buttonFace;
    formClass.lpszClassName = kFormClassName;
    RegisterClassExA(&formClass);

    WNDCLASSEXA appClass = formClass;
    appClass.lpfnWndProc = ApplicationProc;
    appClass.lpszClassName = kApplicationClassName;
    RegisterClassExA(&appClass);

    // The taskbar button shows the caption of an unowned top-level window.
    // The title goes on a zero-sized owner window so that the main window can
    // keep its own caption; minimising and restoring go through the owner.
    const int centerX = GetSystemMetrics(SM_CXSCREEN) / 2;
    const int centerY = GetSystemMetrics(SM_CYSCREEN) / 2;
    application_ =
        CreateWindowExA(0, kApplicationClassName, title_.c_str(),
                        WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                        centerX, centerY, 0, 0, nullptr, nullptr, instance, this);

    // 8 points at 96 dpi: a character height of 11 pixels.
    font_.Reset(CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif"));

    const std::string caption = Utf8ToAnsi(kCaptionUtf8);
    window_ = CreateWindowExA(0, kFormClassName, caption.c_str(), WS_OVERLAPPEDWINDOW, 193, 116,
                              808, 409, application_, nullptr, instance, this);
    if (!window_) {
        throw std::runtime_error("the main window could not be created (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    SetNavigationWindow(window_);
    {
        std::lock_guard<ShortLock> guard(Mailbox().lock);
        Mailbox().window = window_;
        Mailbox().uiThread = GetCurrentThreadId();
        Mailbox().posted = false;
    }
    CreateControls();

    RunHandler(&TForm1::FormCreate);

    ShowWindow(application_, SW_SHOWNOACTIVATE);
    ShowWindow(window_, showCommand);
    UpdateWindow(window_);
    SetFocus(Memo1);
}

HWND TForm1::AddControl(const char* className, const char* text, DWORD style, int id, int left,
                        int top, int width, int height) {
    const DWORD exStyle = (std::string_view(className) == "Edit") ? WS_EX_CLIENTEDGE : 0;
    HWND control = CreateWindowExA(
        exStyle, className, text, WS_CHILD | WS_VISIBLE | style, left, top, width, height, window_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window_, GWLP_HINSTANCE)), nullptr);
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.Get()), FALSE);
    return control;
}

void TForm1::CreateControls() {
    const DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
    const DWORD label = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
    // Creation order is the tab order.
    Memo1 = AddControl("Edit", "", WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                       kIdMemo1, 128, 144, 449, 89);
    // An edit control takes 32 K characters by default; listings must never
    // be cut, so lift the limit to the maximum.
    SendMessageA(Memo1, EM_SETLIMITTEXT, 0, 0);
    SetWindowSubclass(Memo1, MemoProc, 1, 0);
    Button8 = AddControl("Button", "Logga in", button, kIdButton8, 128, 32, 75, 25);
    Button9 = AddControl("Button", "Logga ut", button, kIdButton9, 128, 64, 75, 25);
    Button10 = AddControl("Button", Utf8ToAnsi("F1 Ny förs").c_str(), button, kIdButton10, 128, 96,
                          75, 25);
    Button1 = AddControl("Button", Utf8ToAnsi("Avsluta försäljning").c_str(), button, kIdButton1,
                         472, 48, 105, 25);
    ed_Belopp =
        AddControl("Edit", "100", WS_TABSTOP | ES_AUTOHSCROLL, kIdEdBelopp, 304, 96, 121, 21);
    Button2 =
        AddControl("Button", Utf8ToAnsi("Växla").c_str(), button, kIdButton2, 472, 88, 105, 25);
    Button3 = AddControl("Button", "Restart", button, kIdButton3, 16, 32, 75, 25);
    Label1 = AddControl("Static", "", label, kIdLabel1, 128, 16, 0, kLabelHeight);
    la_Status = AddControl("Static", "", label, kIdLaStatus, 128, 128, 0, kLabelHeight);
    la_Deposited = AddControl("Static", "", label, kIdLaDeposited, 128, 248, 0, kLabelHeight);
    SetLabelText(Label1, "DLL funktioner");
    SetLabelText(la_Status, "Pelvar status:");
    SetLabelText(la_Deposited, "Deposited amount");
}

LRESULT CALLBACK TForm1::ApplicationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (form) {
        switch (message) {
        case WM_SETFOCUS:
        case WM_ACTIVATE:
            // The owner is only a taskbar button: activation goes on to the
            // window the user last worked in (the main window or an error box).
            if (message == WM_SETFOCUS || LOWORD(wParam) != WA_INACTIVE) {
                HWND last = GetLastActivePopup(window);
                if (last && last != window && IsWindowVisible(last)) {
                    SetActiveWindow(last);
                    return 0;
                }
            }
            break;
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == SC_CLOSE && form->window_) {
                PostMessageA(form->window_, WM_CLOSE, 0, 0);
                return 0;
            }
            break;
        case WM_CLOSE:
            if (form->window_) {
                PostMessageA(form->window_, WM_CLOSE, 0, 0);
            }
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK TForm1::FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        reinterpret_cast<TForm1*>(create->lpCreateParams)->window_ = window;
    }
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (!form) {
        return DefWindowProcA(window, message, wParam, lParam);
    }
    // The one error boundary: no C++ exception may cross the system's frames.
    try {
        return form->HandleMessage(message, wParam, lParam);
    } catch (const std::exception& e) {
        form->ShowError(e.what());
    } catch (...) {
        form->ShowError("Unknown error");
    }
    return 0;
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_SETTINGCHANGE:
        OnSettingChange(reinterpret_cast<const char*>(lParam));
        break;
    case kDepositNotice:
        OnDepositNotice();
        return 0;
    case WM_SYSCOMMAND:
        // Minimising goes through the owner, which carries the taskbar button;
        // the system hides and shows this window with it.
        if ((wParam & 0xFFF0) == SC_MINIMIZE && application_) {
            ShowWindow(application_, SW_MINIMIZE);
            return 0;
        }
        break;
    case WM_CLOSE:
        RunHandler(&TForm1::FormClose);
        DestroyWindow(window_);
        return 0;
    case WM_DESTROY: {
        std::lock_guard<ShortLock> guard(Mailbox().lock);
        Mailbox().window = nullptr;
    }
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        window_ = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProcA(window_, message, wParam, lParam);
}

void TForm1::OnCommand(int id, int code) {
    if (code != BN_CLICKED) {
        return;
    }
    switch (id) {
    case kIdButton1:
        RunHandler(&TForm1::Button1Click);
        break;
    case kIdButton2:
        RunHandler(&TForm1::Button2Click);
        break;
    case kIdButton3:
        RunHandler(&TForm1::Button3Click);
        break;
    case kIdButton8:
        RunHandler(&TForm1::Button8Click);
        break;
    case kIdButton9:
        RunHandler(&TForm1::Button9Click);
        break;
    case kIdButton10:
        RunHandler(&TForm1::Button10Click);
        break;
    default:
        break;
    }
}

void TForm1::OnSettingChange(const char* area) {
    if (area && lstrcmpiA(area, "intl") == 0) {
        decimalSeparator_ = ReadDecimalSeparator();
    }
}

void TForm1::RunHandler(void (TForm1::*handler)()) {
    try {
        (this->*handler)();
    } catch (const std::exception& e) {
        ShowError(e.what());
    } catch (...) {
        ShowError("Unknown error");
    }
}

void TForm1::ShowError(const std::string& message) {
    if (errorSink_) {
        errorSink_(ErrorBoxText(message), title_);
    }
}

void TForm1::SetLabelText(HWND label, const std::string& text) {
    SetWindowTextA(label, text.c_str());
    // Labels are as wide as their text and never wrap.
    HDC dc = GetDC(label);
    HGDIOBJ previous = SelectObject(dc, font_.Get());
    SIZE extent = {};
    const std::string shown = text.substr(0, text.find('\0'));
    GetTextExtentPoint32A(dc, shown.c_str(), static_cast<int>(shown.size()), &extent);
    SelectObject(dc, previous);
    ReleaseDC(label, dc);
    SetWindowPos(label, nullptr, 0, 0, extent.cx, kLabelHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(window_, nullptr, TRUE);
}

void TForm1::AppendLines(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return;
    }
    // One replacement for the whole batch: appending line by line redraws
    // and rescans the control each time.
    std::string block;
    for (const std::string& line : lines) {
        block += "\r\n";
        block += line;
    }
    const LRESULT before = GetWindowTextLengthA(Memo1);
    SendMessageA(Memo1, EM_SETSEL, static_cast<WPARAM>(before), static_cast<LPARAM>(before));
    SendMessageA(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(block.c_str()));
    const LRESULT after = GetWindowTextLengthA(Memo1);
    if (after - before < static_cast<LRESULT>(block.size())) {
        throw Error("The money listing could not be added to the text box: it is full");
    }
}

// ---------------------------------------------------------------------------
// Driver binding

void TForm1::FormCreate() {
    LoadDriver();
}

void TForm1::FormClose() {
    closing_ = true;
    ReleaseDriver();
}

void TForm1::LoadDriver() {
    DriverHandle.Abandon(); // none; a held library was released before
    const std::wstring path = driverFolder_ + kLibraryFileName;
    if (!FileExists(path)) {
        return;
    }
    try {
        DriverSteps steps;
        // Exactly the file that was checked, by its full path: no copy in the
        // current directory or on PATH can be loaded instead.
        steps.load = [&] {
            DriverHandle.Assign(LoadDriverLibrary(path));
            return DriverHandle.Get();
        };
        steps.getCallBack = [](pelvar::GetCallBackFn getCallBack) {
            try {
                DriverCall(pelvar::kGetCallBack, getCallBack, &TForm1::DepositedAmountCallback);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        HMODULE library = nullptr;
        OpenDriver(library, steps);
    } catch (const std::exception&) {
        // Loading failures are silent: the console runs without a library.
    }
}

void TForm1::ReleaseDriver() {
    if (!DriverHandle) {
        return;
    }
    DriverSteps steps;
    steps.free = [](pelvar::FreeFn free) {
        try {
            DriverCall(pelvar::kPelvarFree, free);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    steps.unload = [this](HMODULE) { DriverHandle.Reset(); };
    // A PelvarFree that failed leaves the library loaded until the end.
    HMODULE library = DriverHandle.Get();
    CloseDriver(library, steps);
    DriverHandle.Abandon();
}

void TForm1::ShowOverallStatus() {
    auto getOverallStatus = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarGetOverallStatus);
    if (!getOverallStatus) {
        return;
    }
    WideString status;
    BSTR* out = status.Out();
    DriverCall(pelvar::kPelvarGetOverallStatus, getOverallStatus, out);
    const std::wstring joined = kStatusPrefix + std::wstring(status.View());
    SetLabelText(la_Status, WideToAnsi(joined));
}

void TForm1::Button3Click() {
    // A click during the pause would start a nested restart that loads the
    // library twice under one handle; ignore it.
    if (restarting_) {
        return;
    }
    restarting_ = true;
    try {
        if (auto logout = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarLogout)) {
            DriverCall(pelvar::kPelvarLogout, logout);
            ShowOverallStatus();
        }
    } catch (const std::exception&) {
        // A failing log-out must not stop the restart.
    }
    ReleaseDriver();
    DelayWithMessages(kRestartPauseMs);
    // Closed during the pause: loading now would leave a load without its
    // PelvarFree and unload.
    if (!closing_) {
        LoadDriver();
    }
    restarting_ = false;
}

void __stdcall TForm1::DepositedAmountCallback(BSTR amount) {
    // Any thread, any rate, possibly while the UI thread is inside a driver
    // call: copy at once, never wait for the UI thread. An amount's text is
    // short; it is converted on the stack and copied into the mailbox's own
    // string, so a flood allocates nothing.
    try {
        char buffer[256];
        const std::wstring_view text = BstrView(amount);
        int length = 0;
        std::string spilled; // a text too long for the buffer
        if (text.size() < 64) {
            wchar_t joined[96];
            std::wmemcpy(joined, kDepositPrefix, static_cast<std::size_t>(kDepositPrefixLength));
            std::wmemcpy(joined + kDepositPrefixLength, text.data(), text.size());
            length = WideCharToMultiByte(CP_ACP, 0, joined,
                                         kDepositPrefixLength + static_cast<int>(text.size()),
                                         buffer, sizeof buffer, nullptr, nullptr);
        }
        if (length <= 0) {
            spilled = WideToAnsi(kDepositPrefix + std::wstring(text));
        }
        DepositMailbox& mailbox = Mailbox();
        HWND post = nullptr;
        bool onUiThread = false;
        {
            std::lock_guard<ShortLock> guard(mailbox.lock);
            if (!mailbox.window) {
                return;
            }
            if (length > 0) {
                mailbox.latest.assign(buffer, static_cast<std::size_t>(length));
            } else {
                mailbox.latest.swap(spilled);
            }
            onUiThread = GetCurrentThreadId() == mailbox.uiThread;
            if (!onUiThread && !mailbox.posted) {
                mailbox.posted = true;
                post = mailbox.window;
            }
        }
        if (onUiThread) {
            if (Form1) {
                Form1->OnDepositNotice();
            }
        } else if (post && !PostMessageA(post, kDepositNotice, 0, 0)) {
            std::lock_guard<ShortLock> guard(mailbox.lock);
            mailbox.posted = false;
        }
    } catch (...) {
        // Nothing may unwind into the driver.
    }
}

void TForm1::OnDepositNotice() {
    {
        std::lock_guard<ShortLock> guard(Mailbox().lock);
        depositText_.assign(Mailbox().latest);
        Mailbox().posted = false;
    }
    SetLabelText(la_Deposited, depositText_);
    // Posted notices come before paints: a driver that sends without pause
    // would keep the label from being drawn until it stops. Paint now and
    // then, often enough to watch the amount change.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDepositPaint_ >= kDepositPaintEvery) {
        lastDepositPaint_ = now;
        UpdateWindow(window_);
    }
}

// ---------------------------------------------------------------------------
// Operator and sale commands

void TForm1::Button8Click() {
    auto login = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarLogin);
    if (!login) {
        return;
    }
    const LoginStrings strings = MakeLoginStrings();
    BSTR a = strings.first.Get();
    BSTR b = strings.second.Get();
    DriverCall(pelvar::kPelvarLogin, login, a, b);
    ShowOverallStatus();
}

void TForm1::Button9Click() {
    auto logout = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarLogout);
    if (!logout) {
        return;
    }
    DriverCall(pelvar::kPelvarLogout, logout);
    ShowOverallStatus();
}

void TForm1::Button10Click() {
    auto reBegin = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarReBegin);
    if (!reBegin) {
        return;
    }
    DriverCall(pelvar::kPelvarReBegin, reBegin);
    ShowOverallStatus();
}

void TForm1::Button1Click() {
    auto finishPayment = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarFinishPayment);
    if (!finishPayment) {
        return;
    }
    const long double value = ReadNumber(WindowText(ed_Belopp), decimalSeparator_);
    const std::int64_t amount = AmountFromValue(value);
    DriverCall(pelvar::kPelvarFinishPayment, finishPayment, amount);
    ShowOverallStatus();
    Button12Click();
}

void TForm1::Button2Click() {
    auto finishChange = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarFinishChange);
    if (!finishChange) {
        return;
    }
    DriverCall(pelvar::kPelvarFinishChange, finishChange);
}

// ---------------------------------------------------------------------------
// Money level listing

void TForm1::Button12Click() {
    auto getMoneyStatus = pelvar::LookUp(DriverHandle.Get(), pelvar::kPelvarGetMoneyStatus);
    if (!getMoneyStatus) {
        return;
    }
    std::string report;
    {
        WideString money;
        BSTR* out = money.Out();
        DriverCall(pelvar::kPelvarGetMoneyStatus, getMoneyStatus, out);
        report = WideToAnsi(money.View());
    }
    ShowOverallStatus();
    if (report.empty()) {
        return;
    }
    const MoneyListing listing = MoneyReportToLines(report, decimalSeparator_, levelWords_);
    // Lines before an unreadable value stay in the box.
    AppendLines(listing.lines);
    if (listing.error) {
        throw Error(*listing.error);
    }
}

// ---------------------------------------------------------------------------

int RunMessageLoop() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        DispatchOne(msg);
    }
    return 0;
}
