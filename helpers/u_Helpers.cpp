#include "helpers/u_Helpers.h"

#include "helpers/Text.h"

namespace {

HWND gNavigationWindow = nullptr;

// GetModuleFileName truncates silently when the buffer is short; grow it
// until the path fits, so long paths are never cut.
template <class CharT, class Fn> std::basic_string<CharT> ModulePath(Fn getModuleFileName) {
    std::basic_string<CharT> path(MAX_PATH, CharT{});
    for (;;) {
        const DWORD n = getModuleFileName(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace

std::string GetExeFolder() {
    const std::string path = ModulePath<char>(GetModuleFileNameA);
    return ExeFolderFromPath<char>(path);
}

std::wstring GetExeFolderW() {
    const std::wstring path = ModulePath<wchar_t>(GetModuleFileNameW);
    return ExeFolderFromPath<wchar_t>(path);
}

void SetNavigationWindow(HWND window) {
    gNavigationWindow = window;
}

void DispatchOne(MSG& msg) {
    if (gNavigationWindow && IsDialogMessageA(gNavigationWindow, &msg)) {
        return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
}

bool HandlePendingMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        DispatchOne(msg);
    }
    return true;
}

void DelayWithMessages(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (!HandlePendingMessages()) {
            return;
        }
        // Unsigned difference: a wrap of the tick counter is harmless.
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= milliseconds) {
            return;
        }
        // Sleeps until a message arrives or the time is up; MWMO_INPUTAVAILABLE
        // also wakes for messages that were already seen but not removed.
        MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds - elapsed, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}
