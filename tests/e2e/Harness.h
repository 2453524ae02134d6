#pragma once
// Drives a window program from outside, the way a user would: start it, read
// its window and controls, press keys, click, type, handle its message boxes
// and close it. Every wait is bounded; a failure throws HarnessError, which
// gtest reports with its message. The program may be 32- or 64-bit.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultWait{20000};

class HarnessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// UTF-8, for failure messages.
std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view utf8);

// Wine maps the Unix root to drive Z:. A path that is already a Windows path
// comes back unchanged.
std::filesystem::path windowsPathFromUnix(std::string_view path);

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rect& r);

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() {
        if (h_) {
            CloseHandle(h_);
        }
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// A fresh folder under %TEMP%, removed with its contents on destruction.
// Destroy it after the programs started from it have ended.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Copies a file in under the given name and returns the new path.
    std::filesystem::path copyIn(const std::filesystem::path& source,
                                 const std::wstring& name) const;

private:
    std::filesystem::path path_;
};

// Polls until ready() is true; throws naming `what` after the timeout.
template <class Ready> void waitUntil(Ready ready, Millis timeout, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HarnessError("timed out after " + std::to_string(timeout.count()) +
                               " ms waiting for " + std::string(what));
        }
        Sleep(20);
    }
}

std::wstring windowClass(HWND hwnd);
// WM_GETTEXT, which also reads edit controls of other processes (GetWindowText
// does not).
std::wstring windowText(HWND hwnd);
Rect screenRect(HWND hwnd);

// Fonts and text drawn in this process, to compare with the program's.
LOGFONTW makeFont(const std::wstring& face, int height);
SIZE textExtent(const LOGFONTW& font, const std::wstring& text);
Rect inkOfText(const LOGFONTW& font, const std::wstring& text);

enum class BoxIcon { None, Stop, Warning, Information, Question, Unknown };
const char* toString(BoxIcon icon);

// A standard message box (class #32770) of the program.
class MessageBoxWindow {
public:
    explicit MessageBoxWindow(HWND hwnd) : hwnd_(hwnd) {}
    HWND hwnd() const { return hwnd_; }
    HWND owner() const { return GetWindow(hwnd_, GW_OWNER); }
    std::wstring caption() const { return windowText(hwnd_); }
    std::wstring text() const;
    // Which standard icon the box shows, told apart by comparing the pixels
    // on screen with each standard icon drawn here; Unknown when the
    // screen cannot be read.
    BoxIcon icon() const;
    // Clicks OK and waits until the box is gone.
    void pressOk(Millis timeout = kDefaultWait) const;

private:
    HWND hwnd_;
};

struct LaunchOptions {
    std::filesystem::path workDir{};                          // empty: the program's folder
    std::vector<std::pair<std::wstring, std::wstring>> env{}; // set or replaced
    std::wstring mainClass = L"TForm1";
    Millis timeout = kDefaultWait;
};

class ConsoleApp {
public:
    // Starts the program and waits until its main window (a visible top-level
    // window of class options.mainClass) is there.
    static ConsoleApp start(const std::filesystem::path& exe, const LaunchOptions& options = {});

    ConsoleApp(ConsoleApp&&) = default;
    ConsoleApp& operator=(ConsoleApp&&) = default;
    // A program still running is killed: a failed test leaves nothing behind.
    ~ConsoleApp();

    DWORD processId() const { return pid_; }
    DWORD guiThreadId() const { return guiThread_; }
    HWND mainWindow() const { return main_; }
    bool running() const;
    // Returns once the program's GUI thread is in a message loop again: the
    // handler of anything posted or sent before has finished, or shows a
    // modal box.
    void sync() const;
    // Every top-level window of the process, visible or not.
    std::vector<HWND> topLevelWindows() const;

    // Controls are children of the main window, found by ID.
    HWND control(int id) const;
    Rect windowRect() const { return screenRect(main_); }
    // Relative to the main window's client area.
    Rect controlRect(int id) const;
    std::wstring caption() const { return windowText(main_); }
    std::wstring text(int id) const { return windowText(control(id)); }
    std::wstring className(int id) const { return windowClass(control(id)); }
    LONG style(int id) const;
    bool enabled(int id) const { return IsWindowEnabled(control(id)) != 0; }
    bool visible(int id) const { return IsWindowVisible(control(id)) != 0; }
    int lineCount(int id) const; // of an edit control
    // EM_POSFROMCHAR of an edit control, client-relative.
    POINT charPosition(int id, int index) const;
    // The box around the dark pixels (text) the control shows on screen, in
    // its client area less the insets at each side (to leave out a button's
    // frame). The font of another process cannot be read (WM_GETFONT answers
    // 0 across processes under Wine, and a font handle means nothing outside
    // its process), so tests compare this with inkOfText().
    Rect inkOnScreen(int id, int insetX = 0, int insetY = 0) const;

    // IDs met walking GetNextDlgTabItem from `start` until back at it.
    std::vector<int> tabWalk(int start, bool backwards = false) const;
    // The focused window of the program's GUI thread and its ID (0 if none).
    HWND focusedWindow() const;
    int focusedId() const;
    void focus(int id);
    // Tab or Shift+Tab on the focused control; returns the ID focused once
    // focus has moved (or after `settle` when it did not move).
    int pressTab(bool shift = false, Millis settle = Millis{3000});
    // Any other key, on the focused control; returns at once.
    void pressKey(UINT vk);

    // A user can click only an enabled visible button: anything else throws.
    // Returns at once; wait for the effect (waitForText, waitForBox).
    void click(int id);
    void setText(int id, const std::wstring& text);
    // Focuses the edit control, selects all and types the text key by key.
    void type(int id, const std::wstring& text);
    void waitForText(int id, const std::wstring& expected, Millis timeout = kDefaultWait) const;

    // Message boxes of the process owned by the main window.
    std::optional<MessageBoxWindow> findBox() const;
    MessageBoxWindow waitForBox(Millis timeout = kDefaultWait) const;
    // Throws if a box shows up within the time.
    void expectNoBox(Millis within) const;

    // Posts WM_CLOSE and returns the exit code; a program still running after
    // the timeout is killed and HarnessError thrown.
    DWORD close(Millis timeout = kDefaultWait);
    // Exit code once the process has ended; kills and throws on timeout.
    DWORD waitForExit(Millis timeout = kDefaultWait);
    void kill();

private:
    ConsoleApp() = default;
    std::string describe() const;
    HWND requireFocus() const;
    std::vector<HWND> boxes() const;

    UniqueHandle process_;
    UniqueHandle job_;
    DWORD pid_ = 0;
    DWORD guiThread_ = 0;
    HWND main_ = nullptr;
    std::wstring exeName_;
};

} // namespace e2e
