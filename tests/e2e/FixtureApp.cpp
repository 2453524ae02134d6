// A minimal window program with what the harness must handle in the console:
// an owned error box, environment and working folder, and a handler that
// hangs. The harness checks itself against it.
#include <windows.h>

#include <string>

#include "FixtureIds.h"

namespace {

// Returns <unset> when the variable is missing or empty (n is 0) and also when its value does not
// fit, since n is then the size needed, 512 or more.
std::wstring environmentValue(const wchar_t* name) {
    wchar_t buffer[512];
    DWORD n = GetEnvironmentVariableW(name, buffer, 512);
    return n > 0 && n < 512 ? std::wstring(buffer, n) : L"<unset>";
}

// Shown on a label so the folder the program was started in can be read from outside.
std::wstring currentFolder() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    return std::wstring(buffer, n);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND:
        // The box is owned by the main window, which is what the harness's findBox looks for.
        if (LOWORD(wParam) == kIdShowBox) {
            MessageBoxW(hwnd, L"Något gick fel", L"Fixture", MB_OK | MB_ICONSTOP);
        } else if (LOWORD(wParam) == kIdHang) {
            // Never returns, so the window stops answering messages and a send from the harness
            // runs into its timeout.
            for (;;) {
                Sleep(1000);
            }
        }
        return 0;
    case WM_DESTROY:
        // 7 becomes the process's exit code through the last msg.wParam returned from WinMain.
        PostQuitMessage(7);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND addChild(HWND parent, const wchar_t* cls, const std::wstring& text, int id, int top) {
    return CreateWindowExW(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP, 8, top, 560,
                           24, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr,
                           nullptr);
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"TForm1";
    RegisterClassW(&wc);
    HWND main = CreateWindowExW(0, wc.lpszClassName, L"Fixture", WS_OVERLAPPEDWINDOW, 50, 50, 600,
                                280, nullptr, nullptr, instance, nullptr);
    addChild(main, L"Button", L"Box", kIdShowBox, 8);
    addChild(main, L"Button", L"Hang", kIdHang, 40);
    addChild(main, L"Static", environmentValue(L"E2E_FIXTURE_VALUE"), kIdEnvLabel, 72);
    addChild(main, L"Static", currentFolder(), kIdDirLabel, 104);
    addChild(main, L"Static", L"Deposited amount", kIdFontLabel, 136);
    addChild(main, L"Static", L"Deposited amount", kIdPlainLabel, 168);
    // The console's font on one label, the system font on its twin.
    HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    // FALSE sets the font without a redraw; the window is not shown until the next line.
    SendDlgItemMessageW(main, kIdFontLabel, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    ShowWindow(main, show);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // IsDialogMessageW gives the main window Tab and Shift+Tab movement between the WS_TABSTOP
        // children, which the harness's key tests drive.
        if (!IsDialogMessageW(main, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The font is deleted only after the loop ends, when the window that used it has been
    // destroyed.
    DeleteObject(font);
    return static_cast<int>(msg.wParam);
}
