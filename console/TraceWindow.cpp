/*
 * Shows the driver call trace as rows in a virtual list view and lets the user copy, save, clear
 * or pause them. Show creates the window on first use, calls SetTraceCallbacks(true) and starts a
 * 100 ms timer. On each tick Refresh moves newly recorded rows from DriverTrace into the window's
 * own ring rows_, and ShowCount resizes the list to match. The list stores no text: each cell is
 * formatted from rows_ on demand, using the current decimal separator. Saving writes a .part file
 * and moves it over the target.
 */
#include "console/TraceWindow.h"

#include <commctrl.h>
#include <commdlg.h>

#include <cstring>
#include <utility>

#include "driver/Trace.h"
#include "helpers/Ansi.h"
#include "helpers/Error.h"
#include "helpers/ErrorText.h"
#include "helpers/Locale.h"

namespace {

// This is the timer id that WM_TIMER checks. With kRefreshMs, the list takes new rows ten times a
// second.
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 100;
constexpr int kMargin = 8;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 25;
// Initial pixel widths of the columns, in the order of TraceColumnTitles; there must be exactly
// kTraceColumns entries.
constexpr int kColumnWidths[kTraceColumns] = {80, 110, 70, 150, 230, 230, 100};

// Closes the handle when it leaves scope, so every throw in SaveTraceText still closes the file.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Succeeds when there is nothing to close. The handle is invalid afterwards, so the
    // destructor's Close does nothing.
    bool Close() {
        const bool closed = !Valid() || CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// Holds the clipboard open for one scope and closes it only if OpenClipboard succeeded.
class Clipboard {
public:
    explicit Clipboard(HWND owner) : open_(OpenClipboard(owner) != 0) {}
    ~Clipboard() {
        if (open_) {
            CloseClipboard();
        }
    }
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;
    bool Open() const { return open_; }

private:
    bool open_;
};

// Global memory until the clipboard takes it.
class GlobalBlock {
public:
    explicit GlobalBlock(std::size_t bytes) : memory_(GlobalAlloc(GMEM_MOVEABLE, bytes)) {}
    ~GlobalBlock() {
        if (memory_) {
            GlobalFree(memory_);
        }
    }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;
    HGLOBAL Get() const { return memory_; }
    // Hands the block over without freeing it, because the clipboard owns it after a successful
    // SetClipboardData.
    HGLOBAL Release() { return std::exchange(memory_, nullptr); }

private:
    HGLOBAL memory_;
};

// Strips trailing CR, LF, spaces and periods so the text fits inside a sentence. For example,
// "Access is denied.\r\n" for code 5 becomes "Access is denied (error 5)". Without system text
// only "error N" remains.
std::string SystemReason(DWORD code) {
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    // n is zero when FormatMessageA fails, so the text is then empty.
    std::string text(buffer ? buffer : "", n);
    if (buffer) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code)
                        : text + " (error " + std::to_string(code) + ")";
}

// Names the chosen path, not the .part file.
[[noreturn]] void SaveFailed(const std::wstring& path, DWORD code) {
    throw Error("The call trace could not be saved to " + WideToAnsi(path) + ": " +
                SystemReason(code) + ". Nothing was lost: every row is still in the trace window");
}

} // namespace

// If the window has no system menu, nothing is added.
void AddTraceMenuItem(HWND window) {
    HMENU menu = GetSystemMenu(window, FALSE);
    if (!menu) {
        return;
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kIdTraceMenuItem, L"Anropslogg...");
}

void SaveTraceText(const std::wstring& path, std::string_view text) {
    // Written beside the target first, so a failure midway leaves the file
    // that was there untouched.
    const std::wstring temporary = path + L".part";
    FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        SaveFailed(path, GetLastError());
    }
    std::size_t written = 0;
    // Writes in chunks of at most 1 MiB so each count fits a DWORD. For example, 2.5 MiB goes out
    // as 1, 1 and 0.5 MiB.
    while (written < text.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1 << 20));
        DWORD n = 0;
        // A write that reports zero bytes counts as a failure; otherwise the loop would never end.
        if (!WriteFile(file.Get(), text.data() + written, chunk, &n, nullptr) || n == 0) {
            const DWORD error = GetLastError();
            // Closed first: the file was opened without sharing, so it cannot be deleted while
            // open.
            file.Close();
            DeleteFileW(temporary.c_str());
            SaveFailed(path, error);
        }
        written += n;
    }
    // Close is checked as well, since data may fail to reach the file on close. Write-through
    // makes the replacing move reach the disk before the call returns.
    if (!file.Close() || !MoveFileExW(temporary.c_str(), path.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        SaveFailed(path, error);
    }
}

// ---------------------------------------------------------------------------

TraceWindow::TraceWindow(HWND owner, std::string title) : owner_(owner), title_(std::move(title)) {}

// Clearing GWLP_USERDATA first stops Proc from reaching this object during DestroyWindow's
// messages.
TraceWindow::~TraceWindow() {
    SetTraceCallbacks(false);
    if (window_) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

// Passing this as the creation parameter lets Proc attach the object at WM_NCCREATE. The children
// start with zero size and Layout places them.
void TraceWindow::Create() {
    const HINSTANCE instance =
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner_, GWLP_HINSTANCE));
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = Proc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kTraceClassName;
    RegisterClassExW(&windowClass); // a second window finds it registered

    window_ = CreateWindowExW(0, kTraceClassName, L"Anropslogg", WS_OVERLAPPEDWINDOW, 120, 160,
                              1000, 460, owner_, nullptr, instance, this);
    // This assignment overrides what Proc stored, so a failed creation leaves window_ null.
    if (!window_) {
        throw Error("The trace window could not be created (error " +
                    std::to_string(GetLastError()) + ")");
    }
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    // The child id goes in the menu parameter; WM_COMMAND, WM_NOTIFY and GetDlgItem find the
    // control by it. Only the list gets a sunken edge.
    auto add = [&](const wchar_t* className, const wchar_t* text, DWORD style, int id) {
        HWND control =
            CreateWindowExW(className == std::wstring_view(WC_LISTVIEWW) ? WS_EX_CLIENTEDGE : 0,
                            className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
        SendMessageW(control, WM_SETFONT, font, FALSE);
        return control;
    };
    // LVS_OWNERDATA keeps only a count; every cell's text is requested through LVN_GETDISPINFOW.
    list_ = add(WC_LISTVIEWW, L"", WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS,
                kIdTraceList);
    SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                 LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
    for (std::size_t i = 0; i < kTraceColumns; ++i) {
        // title must stay alive across the send, because pszText points into it.
        std::wstring title = Utf8ToWide(TraceColumnTitles()[i]);
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = kColumnWidths[i];
        column.pszText = title.data();
        SendMessageW(list_, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
    const DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
    add(L"Button", L"Kopiera", button, kIdTraceCopy);
    add(L"Button", L"Spara som...", button, kIdTraceSave);
    add(L"Button", L"Rensa", button, kIdTraceClear);
    pause_ = add(L"Button", L"Pausa", button, kIdTracePause);
    // shownDropped_ starts at a value no count matches, so ShowCount fills this label on its first
    // run.
    dropped_ = add(L"Static", L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX, kIdTraceDropped);
    Layout();
}

// With a 400-pixel-high client, the buttons sit at y 367 and x 8, 106, 204 and 302. The list spans
// y 8 to 359, and the drop label starts at x 408.
void TraceWindow::Layout() {
    RECT client;
    GetClientRect(window_, &client);
    const int bottom = client.bottom - kMargin - kButtonHeight;
    MoveWindow(list_, kMargin, kMargin, client.right - 2 * kMargin, bottom - 2 * kMargin, TRUE);
    const int ids[] = {kIdTraceCopy, kIdTraceSave, kIdTraceClear, kIdTracePause};
    int left = kMargin;
    for (int id : ids) {
        MoveWindow(GetDlgItem(window_, id), left, bottom, kButtonWidth, kButtonHeight, TRUE);
        left += kButtonWidth + kMargin;
    }
    MoveWindow(dropped_, left + kMargin, bottom + 6, client.right - left - 2 * kMargin, 16, TRUE);
}

// SetTimer with the same id replaces the running timer, so calling Show again does not stack
// timers.
void TraceWindow::Show() {
    if (!window_) {
        Create();
    }
    decimalSeparator_ = ReadDecimalSeparator();
    SetTraceCallbacks(true);
    // Fills the list before the first tick.
    Refresh();
    SetTimer(window_, kRefreshTimer, kRefreshMs, nullptr);
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
}

// The window and rows_ are kept for the next Show.
void TraceWindow::Hide() {
    SetTraceCallbacks(false);
    KillTimer(window_, kRefreshTimer);
    ShowWindow(window_, SW_HIDE);
}

void TraceWindow::Refresh() {
    // While paused, rows_ does not change, so ShowCount finds nothing new.
    if (!paused_) {
        DriverTrace().TakeInto(rows_);
    }
    ShowCount();
}

void TraceWindow::ShowCount() {
    // Returns early unless the row count or drop count changed since the last call.
    if (!list_ || (rows_.Size() == shownSize_ && rows_.Dropped() == shownDropped_)) {
        return;
    }
    // Follow the newest row only while the view is at the end already.
    const auto top = static_cast<std::size_t>(SendMessageW(list_, LVM_GETTOPINDEX, 0, 0));
    const auto page = static_cast<std::size_t>(SendMessageW(list_, LVM_GETCOUNTPERPAGE, 0, 0));
    // Uses the previous count. For example, with top 90, 20 rows per page and 105 rows shown, the
    // view was at the end. After growing to 130 rows it scrolls to row 129.
    const bool atEnd = top + page >= shownSize_;
    // These flags keep the view where the user left it; the redraw is requested on the next line.
    SendMessageW(list_, LVM_SETITEMCOUNT, rows_.Size(), LVSICF_NOSCROLL | LVSICF_NOINVALIDATEALL);
    // Dropped rows move every index, so everything shown may have changed.
    InvalidateRect(list_, nullptr, FALSE);
    if (atEnd && rows_.Size() > 0) {
        SendMessageW(list_, LVM_ENSUREVISIBLE, rows_.Size() - 1, FALSE);
    }
    if (rows_.Dropped() != shownDropped_) {
        const std::string text = "Tappade rader: " + std::to_string(rows_.Dropped());
        SetWindowTextW(dropped_, Utf8ToWide(text).c_str());
    }
    shownSize_ = rows_.Size();
    shownDropped_ = rows_.Dropped();
}

// Messages before WM_NCCREATE, or after the destructor cleared the pointer, go to DefWindowProcW.
// An exception is shown in a box and the message returns 0, so nothing unwinds through the
// system's frames.
LRESULT CALLBACK TraceWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<TraceWindow*>(create->lpCreateParams)->window_ = window;
    }
    auto* self = reinterpret_cast<TraceWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    try {
        return self->HandleMessage(message, wParam, lParam);
    } catch (const std::exception& e) {
        self->ShowError(e.what());
    } catch (...) {
        self->ShowError("Unknown error");
    }
    return 0;
}

LRESULT TraceWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SIZE:
        // WM_SIZE also arrives during CreateWindowExW, before the children exist; Create calls
        // Layout itself afterwards.
        if (list_) {
            Layout();
        }
        break;
    case WM_TIMER:
        if (wParam == kRefreshTimer) {
            Refresh();
            return 0;
        }
        break;
    case WM_CLOSE:
        // Closing only hides the window, so the rows survive.
        Hide();
        return 0;
    case WM_SETTINGCHANGE:
        // Only a change to "intl" can alter the separator; the redraw reformats every visible
        // cell.
        if (lParam && lstrcmpiW(reinterpret_cast<const wchar_t*>(lParam), L"intl") == 0) {
            decimalSeparator_ = ReadDecimalSeparator();
            InvalidateRect(list_, nullptr, FALSE);
        }
        break;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            OnCommand(LOWORD(wParam));
            return 0;
        }
        break;
    case WM_NOTIFY:
        return OnNotify(*reinterpret_cast<const NMHDR*>(lParam));
    case WM_DESTROY:
        // Destroying the owner destroys this window too, so the callbacks are also switched off
        // here.
        SetTraceCallbacks(false);
        break;
    case WM_NCDESTROY:
        // Null handles tell the destructor and ShowCount that the window is gone.
        window_ = list_ = dropped_ = pause_ = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

void TraceWindow::OnCommand(int id) {
    switch (id) {
    case kIdTraceCopy:
        CopySelection();
        break;
    case kIdTraceSave:
        SaveAs();
        break;
    case kIdTraceClear:
        Clear();
        break;
    case kIdTracePause:
        TogglePause();
        break;
    default:
        break;
    }
}

LRESULT TraceWindow::OnNotify(const NMHDR& header) {
    if (header.idFrom != kIdTraceList) {
        return 0;
    }
    if (header.code == LVN_GETDISPINFOW) {
        auto& item =
            const_cast<NMLVDISPINFOW&>(reinterpret_cast<const NMLVDISPINFOW&>(header)).item;
        const auto index = static_cast<std::size_t>(item.iItem);
        const auto column = static_cast<std::size_t>(item.iSubItem);
        // The buffer is emptied first, so an out-of-range row or column shows blank.
        if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0) {
            item.pszText[0] = L'\0';
            if (index < rows_.Size() && column < kTraceColumns) {
                const std::wstring text =
                    Utf8ToWide(TraceCells(rows_[index], decimalSeparator_)[column]);
                const std::size_t n =
                    std::min(text.size(), static_cast<std::size_t>(item.cchTextMax - 1));
                std::memcpy(item.pszText, text.data(), n * sizeof(wchar_t));
                item.pszText[n] = L'\0';
            }
        }
    } else if (header.code == LVN_KEYDOWN) {
        const auto& key = reinterpret_cast<const NMLVKEYDOWN&>(header);
        // A negative GetKeyState means Ctrl is held down.
        if (key.wVKey == 'C' && GetKeyState(VK_CONTROL) < 0) {
            CopySelection();
        }
    }
    return 0;
}

// LVM_GETNEXTITEM starting from -1 begins at the top and returns -1 after the last selected row.
// The header is added only when some row was selected, so an empty selection gives an empty
// string.
std::string TraceWindow::SelectedTsv() const {
    std::string text;
    int index = -1;
    while ((index = static_cast<int>(SendMessageW(list_, LVM_GETNEXTITEM, index, LVNI_SELECTED))) >=
           0) {
        if (static_cast<std::size_t>(index) < rows_.Size()) {
            AppendTraceTsvLine(text, rows_[static_cast<std::size_t>(index)], decimalSeparator_);
        }
    }
    return text.empty() ? text : TraceTsvHeader() + text;
}

void TraceWindow::CopySelection() {
    const std::string text = SelectedTsv();
    if (text.empty()) {
        return;
    }
    const std::wstring wide = Utf8ToWide(text);
    // The size includes the terminating null that CF_UNICODETEXT requires.
    GlobalBlock block((wide.size() + 1) * sizeof(wchar_t));
    void* memory = block.Get() ? GlobalLock(block.Get()) : nullptr;
    if (!memory) {
        throw Error("The rows could not be copied: out of memory");
    }
    std::memcpy(memory, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(block.Get());
    Clipboard clipboard(window_);
    // EmptyClipboard must come before SetClipboardData so this window owns the clipboard. On
    // failure, GlobalBlock frees the memory.
    if (!clipboard.Open() || !EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block.Get())) {
        throw Error("The rows could not be copied: the clipboard is not available");
    }
    block.Release(); // the clipboard's now
}

void TraceWindow::SaveAs() {
    // The buffer holds the suggested name and receives the chosen path.
    wchar_t path[MAX_PATH * 4] = L"anropslogg.tsv";
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = window_;
    dialog.lpstrFilter = L"Tabbseparerad text (*.tsv)\0*.tsv\0Alla filer (*.*)\0*.*\0";
    dialog.lpstrFile = path;
    dialog.nMaxFile = static_cast<DWORD>(std::size(path));
    dialog.lpstrDefExt = L"tsv";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (!GetSaveFileNameW(&dialog)) {
        return; // cancelled
    }
    // Every row in rows_ is saved, not only the selection, in the same TSV form as copying.
    std::string text = TraceTsvHeader();
    for (std::size_t i = 0; i < rows_.Size(); ++i) {
        AppendTraceTsvLine(text, rows_[i], decimalSeparator_);
    }
    SaveTraceText(path, text);
}

void TraceWindow::Clear() {
    // The recorder is cleared too, and ShowCount shrinks the list at once rather than at the next
    // tick.
    DriverTrace().Clear();
    rows_.Clear();
    ShowCount();
}

void TraceWindow::TogglePause() {
    paused_ = !paused_;
    // "Fortsätt" goes through Utf8ToWide because of its non-ASCII letter. The following Refresh
    // catches up on rows held while paused.
    SetWindowTextW(pause_, paused_ ? Utf8ToWide("Fortsätt").c_str() : L"Pausa");
    Refresh();
}

void TraceWindow::ShowError(const std::string& text) {
    // The box is owned by the trace window and carries the title given at construction.
    MessageBoxA(window_, ErrorBoxText(text).c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}
