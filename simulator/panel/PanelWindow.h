#pragma once
// The panel: a window that lists the running simulators and shows the chosen
// one live, with a button or field for every step a unit can take.
#include <windows.h>

#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "simulator/panel/SimClient.h"

class PanelWindow {
public:
    PanelWindow() = default;
    PanelWindow(const PanelWindow&) = delete;
    PanelWindow& operator=(const PanelWindow&) = delete;

    bool Create(HINSTANCE instance, int show);
    HWND Handle() const { return hwnd_; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void OnCreate();
    void OnCommand(int id, int code);
    void OnTimer();
    void OnDestroy();

    void RefreshList();
    void Choose(DWORD pid);
    void Send(const std::string& step);
    std::optional<std::string> Ask(std::string_view request);
    void ShowSnapshot(const std::string& snapshot);
    // Greys out what steers a simulator, or gives it back.
    void Enable(bool on);
    // Shows no simulator: names only, no counts that could pass for live.
    void Clear();
    void SetText(int id, const std::wstring& text);
    HWND Control(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h,
                 int id);

    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr; // the system's, not ours to delete
    HFONT bold_ = nullptr; // ours
    std::vector<RunningSimulator> running_;
    DWORD chosen_ = 0; // 0: none
    int ticks_ = 0;
};
