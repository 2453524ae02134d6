#pragma once
// Control identifiers of the main window. Tests and automation find the
// controls by these; the window class of the main window is kFormClassName.

inline constexpr const char* kFormClassName = "TForm1";

enum ControlId : int {
    kIdMemo1 = 100,
    kIdButton1 = 101,
    kIdButton2 = 102,
    kIdButton3 = 103,
    kIdButton8 = 108,
    kIdButton9 = 109,
    kIdButton10 = 110,
    kIdEdBelopp = 200,
    kIdLabel1 = 300,
    kIdLaStatus = 301,
    kIdLaDeposited = 302,
};
