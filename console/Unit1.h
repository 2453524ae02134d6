#pragma once
// The console's one window: its controls, its hold on the driver library and
// one handler per control event.
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helpers/MoneyListing.h"

// Owns a loaded library; unloading goes through the driver guard.
class DriverModule {
public:
    DriverModule() = default;
    ~DriverModule() { Reset(); }
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    HMODULE Get() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }
    void Assign(HMODULE module);
    void Reset();
    // Forgets the library without unloading it: it stays loaded until the
    // program ends (what a failed PelvarFree asks for).
    void Abandon() { module_ = nullptr; }

private:
    HMODULE module_ = nullptr;
};

// Owns a GDI object.
class GdiObject {
public:
    explicit GdiObject(HGDIOBJ object = nullptr) : object_(object) {}
    ~GdiObject() {
        if (object_) {
            DeleteObject(object_);
        }
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    HGDIOBJ Get() const { return object_; }
    void Reset(HGDIOBJ object) {
        if (object_) {
            DeleteObject(object_);
        }
        object_ = object;
    }

private:
    HGDIOBJ object_;
};

class TForm1 {
public:
    // Where errors that escape a handler go: (text, caption). The default
    // shows the modal error box; in-process tests collect them instead.
    using ErrorSink = std::function<void(const std::string& text, const std::string& caption)>;

    // driverFolder: where MurroTolvane.dll is looked for (with its trailing
    // backslash); empty means the program's own folder.
    explicit TForm1(std::wstring driverFolder = {});
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Creates the window and its controls, runs FormCreate (an escaping error
    // is shown and the window still appears) and shows the window.
    void Create(HINSTANCE instance, int showCommand);
    HWND Handle() const { return window_; }
    void SetErrorSink(ErrorSink sink) { errorSink_ = std::move(sink); }

    // Event handlers.
    void FormCreate();
    void FormClose();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button8Click();
    void Button9Click();
    void Button10Click();
    void Button12Click();

    // Driver binding.
    void LoadDriver();
    void ReleaseDriver();
    void ShowOverallStatus();
    static void __stdcall DepositedAmountCallback(BSTR amount);

    // The loaded driver library, or none. Only LoadDriver and ReleaseDriver
    // change it.
    DriverModule DriverHandle;

    HWND Memo1 = nullptr;
    HWND Button8 = nullptr;
    HWND Button9 = nullptr;
    HWND Button10 = nullptr;
    HWND Button1 = nullptr;
    HWND ed_Belopp = nullptr;
    HWND Button2 = nullptr;
    HWND Button3 = nullptr;
    HWND Label1 = nullptr;
    HWND la_Status = nullptr;
    HWND la_Deposited = nullptr;

    // The program's title: caption of the error box and of the taskbar button.
    const std::string& Title() const { return title_; }
    char DecimalSeparator() const { return decimalSeparator_; }

    // Runs a handler inside the error boundary: an escaping error is shown.
    void RunHandler(void (TForm1::*handler)());

private:
    static LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ApplicationProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCommand(int id, int code);
    void OnSettingChange(const char* area);
    void OnDepositNotice();
    void CreateControls();
    HWND AddControl(const char* className, const char* text, DWORD style, int id, int left, int top,
                    int width, int height);
    void SetLabelText(HWND label, const std::string& text);
    void AppendLines(const std::vector<std::string>& lines);
    void ShowError(const std::string& message);

    std::wstring driverFolder_;
    std::string title_;
    char decimalSeparator_ = '.';
    LevelWords levelWords_;
    HWND window_ = nullptr;
    HWND application_ = nullptr; // hidden owner that carries the taskbar button
    GdiObject font_;
    ErrorSink errorSink_;
    bool restarting_ = false;
    bool closing_ = false;
    std::string depositText_; // the label's, kept to reuse its storage
    std::chrono::steady_clock::time_point lastDepositPaint_{};
};

// The one main window, from start to end; the driver callback reaches the
// window through it.
extern TForm1* Form1;

// Runs the event loop until the window is closed; the program's exit code.
int RunMessageLoop();
