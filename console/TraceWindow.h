#pragma once
// The call trace window: what crossed the driver boundary, row by row. It is
// opened from the main window's system menu and closing it only hides it.
#include <windows.h>

#include <string>
#include <string_view>

#include "helpers/Trace.h"

// The system menu item; the system keeps the low four bits of a command.
inline constexpr UINT kIdTraceMenuItem = 0x0110;
inline constexpr const wchar_t* kTraceClassName = L"TTraceLog";

enum TraceControlId : int {
    kIdTraceList = 400,
    kIdTraceCopy = 401,
    kIdTraceSave = 402,
    kIdTraceClear = 403,
    kIdTracePause = 404,
    kIdTraceDropped = 405,
};

// Adds "Anropslogg..." to the window's system menu.
void AddTraceMenuItem(HWND window);

// Writes text to path, replacing the file only once everything is written:
// a path that cannot be written throws Error naming it and the system's
// reason, and leaves any file there as it was.
void SaveTraceText(const std::wstring& path, std::string_view text);

class TraceWindow {
public:
    TraceWindow(HWND owner, std::string title);
    ~TraceWindow();
    TraceWindow(const TraceWindow&) = delete;
    TraceWindow& operator=(const TraceWindow&) = delete;

    // Creates the window on first use, takes what was recorded, shows it and
    // records deposit callbacks until it is closed.
    void Show();
    HWND Handle() const { return window_; }

    // Moves newly recorded rows into the list (unless paused).
    void Refresh();
    const TraceRing& Rows() const { return rows_; }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void Create();
    void Hide();
    void Layout();
    void OnCommand(int id);
    LRESULT OnNotify(const NMHDR& header);
    std::string SelectedTsv() const;
    void CopySelection();
    void SaveAs();
    void Clear();
    void TogglePause();
    void ShowCount();
    void ShowError(const std::string& text);

    HWND owner_;
    std::string title_;
    HWND window_ = nullptr;
    HWND list_ = nullptr;
    HWND dropped_ = nullptr;
    HWND pause_ = nullptr;
    // Paused: the list stands still while the recorder goes on (its rows
    // wait, the oldest dropped beyond the ring's size) until Fortsätt.
    bool paused_ = false;
    TraceRing rows_{kTraceCapacity};
    std::size_t shownSize_ = 0;
    std::uint64_t shownDropped_ = ~std::uint64_t{0};
    char decimalSeparator_ = '.';
};
