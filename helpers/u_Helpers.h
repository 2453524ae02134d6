#pragma once
// Folder and pause helpers of the Windows console.
#include <windows.h>

#include <string>

// The folder of the running program, with its trailing backslash, in the
// system's code page.
std::string GetExeFolder();
// The same folder as wide text: the driver is loaded by this one, so a folder
// whose name has characters outside the code page still works.
std::wstring GetExeFolderW();

// Returns after at least milliseconds ms, handling every window message that
// arrives meanwhile (any command handler may run). It waits for the next
// message or the remaining time instead of spinning. A WM_QUIT met here is
// posted again and ends the wait early, so the program still ends.
void DelayWithMessages(DWORD milliseconds);

// Handles every message that is waiting, as the main loop would; false when
// WM_QUIT was met (it is posted again for the main loop).
bool HandlePendingMessages();

// Dispatches one message as the main loop does: keyboard navigation (Tab,
// Shift+Tab) for the main window first.
void DispatchOne(MSG& msg);

// The window whose controls Tab and Shift+Tab move between.
void SetNavigationWindow(HWND window);
