// The start-up floor of any console with DrvTest's window: the same window
// class, caption, style, size and position, the same eleven controls with
// their texts, styles and sizes, the same font, the same manifest (common
// controls 6, DPI-unaware), shown, painted and with the memo focused, as the
// technician sees DrvTest at start. Nothing else: no COM, no registry, no
// driver, no owner window, no subclassing. The layout is copied from
// console/Unit1.cpp; keep the two alike.
#include <windows.h>
#include <commctrl.h>

#include <string_view>

#include "helpers/Ansi.h"

namespace {

class Font {
public:
    explicit Font(HFONT font) : font_(font) {}
    ~Font() {
        if (font_) {
            DeleteObject(font_);
        }
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    HFONT Get() const { return font_; }

private:
    HFONT font_;
};

constexpr int kLabelHeight = 13;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

struct Control {
    const char* className;
    const char* textUtf8;
    DWORD style;
    int id;
    int left, top, width, height; // width 0: as wide as the text
};

HWND AddControl(HWND parent, HINSTANCE instance, HDC measure, HFONT font, const Control& control) {
    const std::string text = Utf8ToAnsi(control.textUtf8);
    int width = control.width;
    if (width == 0) {
        SIZE extent = {};
        GetTextExtentPoint32A(measure, text.c_str(), static_cast<int>(text.size()), &extent);
        width = extent.cx;
    }
    const DWORD exStyle = std::string_view(control.className) == "Edit" ? WS_EX_CLIENTEDGE : 0;
    HWND child = CreateWindowExA(
        exStyle, control.className, text.c_str(), WS_CHILD | WS_VISIBLE | control.style,
        control.left, control.top, width, control.height, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)), instance, nullptr);
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return child;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    // Without it the manifest's common controls 6 are not guaranteed to be
    // the ones the controls below are made of.
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    WNDCLASSEXA formClass = {};
    formClass.cbSize = sizeof formClass;
    formClass.lpfnWndProc = WindowProc;
    formClass.hInstance = instance;
    formClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    formClass.hIcon = LoadIcon(instance, MAKEINTRESOURCE(1));
    formClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    formClass.lpszClassName = "TForm1";
    RegisterClassExA(&formClass);

    const Font font(CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif"));
    const std::string caption = Utf8ToAnsi("Testkonsol för Tolvane-drivrutinen");
    HWND window = CreateWindowExA(0, formClass.lpszClassName, caption.c_str(), WS_OVERLAPPEDWINDOW,
                                  193, 116, 808, 409, nullptr, nullptr, instance, nullptr);
    if (!window) {
        return 1;
    }

    const DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
    const DWORD label = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
    // In the console's creation order, which is also its tab order. The
    // labels are created at the width the console fits them to.
    static constexpr Control kControls[] = {
        {"Edit", "", WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 100, 128, 144, 449,
         89},
        {"Button", "Logga in", button, 108, 128, 32, 75, 25},
        {"Button", "Logga ut", button, 109, 128, 64, 75, 25},
        {"Button", "F1 Ny förs", button, 110, 128, 96, 75, 25},
        {"Button", "Avsluta försäljning", button, 101, 472, 48, 105, 25},
        {"Edit", "100", WS_TABSTOP | ES_AUTOHSCROLL, 200, 304, 96, 121, 21},
        {"Button", "Växla", button, 102, 472, 88, 105, 25},
        {"Button", "Restart", button, 103, 16, 32, 75, 25},
        {"Static", "DLL funktioner", label, 300, 128, 16, 0, kLabelHeight},
        {"Static", "Pelvar status:", label, 301, 128, 128, 0, kLabelHeight},
        {"Static", "Deposited amount", label, 302, 128, 248, 0, kLabelHeight},
    };
    HWND memo = nullptr;
    {
        HDC measure = GetDC(window);
        HGDIOBJ previous = SelectObject(measure, font.Get());
        for (const Control& control : kControls) {
            HWND child = AddControl(window, instance, measure, font.Get(), control);
            memo = memo ? memo : child;
        }
        SelectObject(measure, previous);
        ReleaseDC(window, measure);
    }

    ShowWindow(window, showCommand);
    UpdateWindow(window);
    SetFocus(memo);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageA(window, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return 0;
}
