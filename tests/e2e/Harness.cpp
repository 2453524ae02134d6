/*
 * Drives a Windows GUI program from a test process. It starts the program suspended inside a
 * kill-on-close job, waits for its visible main window, then finds controls by ID, reads and sets
 * their text, posts clicks and keys, moves the focus, and finds and dismisses message boxes the
 * main window owns. Messages are sent with a timeout, so a hung program becomes a HarnessError
 * rather than a stuck test. Screen reads into 32-bit DIB sections, repeated until two agree, let
 * it identify a box's stock icon and the box around dark text pixels. Small RAII classes own each
 * DC, GDI object and selection, and ConsoleApp methods rely on main_ and guiThread_, which start
 * sets.
 */
#include "Harness.h"

#include <algorithm>
#include <cwctype>
#include <memory>
#include <sstream>
#include <system_error>

namespace e2e {
namespace {

// A window that does not answer within this time is taken as hung.
constexpr UINT kMessageTimeoutMs = 20000;

// Holds the screen DC for one scope; if GetDC fails it stays null and the destructor releases
// nothing.
class ScreenDc {
public:
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ~ScreenDc() {
        if (dc_) {
            ReleaseDC(nullptr, dc_);
        }
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// A memory DC compatible with the given DC, deleted on destruction; null if creation failed.
class MemoryDc {
public:
    explicit MemoryDc(HDC like) : dc_(CreateCompatibleDC(like)) {}
    ~MemoryDc() {
        if (dc_) {
            DeleteDC(dc_);
        }
    }
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// Owns any GDI object and deletes it. It must outlive any Selection that has the object selected,
// so that the object is deselected before it is deleted.
class GdiObject {
public:
    explicit GdiObject(HGDIOBJ object) : object_(object) {}
    ~GdiObject() {
        if (object_) {
            DeleteObject(object_);
        }
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    HGDIOBJ get() const { return object_; }

private:
    HGDIOBJ object_;
};

// Selects an object into a DC and puts the previous one back on destruction. Declaring it after
// the DC and the object it uses makes it die first, so the object is deselected before either is
// freed.
class Selection {
public:
    Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~Selection() { SelectObject(dc_, previous_); }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// Sharing the input state with the program's GUI thread lets this thread set
// its focus and its keyboard state.
class AttachedInput {
public:
    // Throws if the attach fails, so an existing AttachedInput always has the two threads
    // attached, and its destructor detaches them.
    explicit AttachedInput(DWORD otherThread)
        : self_(GetCurrentThreadId()), other_(otherThread),
          attached_(AttachThreadInput(self_, other_, TRUE) != 0) {
        if (!attached_) {
            throw HarnessError("AttachThreadInput failed, error " + std::to_string(GetLastError()));
        }
    }
    ~AttachedInput() { AttachThreadInput(self_, other_, FALSE); }
    AttachedInput(const AttachedInput&) = delete;
    AttachedInput& operator=(const AttachedInput&) = delete;

private:
    DWORD self_;
    DWORD other_;
    bool attached_;
};

// Holds Shift down in the (shared) keyboard state and restores it after.
class ShiftHeld {
public:
    ShiftHeld() {
        // The whole keyboard state is saved, so the destructor restores every other key as well.
        GetKeyboardState(saved_);
        BYTE state[256];
        std::copy(std::begin(saved_), std::end(saved_), std::begin(state));
        // 0x80 is the pressed bit that GetKeyState reports; both the generic and the left Shift
        // are set.
        state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
        SetKeyboardState(state);
    }
    ~ShiftHeld() { SetKeyboardState(saved_); }
    ShiftHeld(const ShiftHeld&) = delete;
    ShiftHeld& operator=(const ShiftHeld&) = delete;

private:
    BYTE saved_[256]{};
};

// A 32-bit top-down bitmap whose pixels can be read directly.
class PixelBuffer {
public:
    PixelBuffer(HDC like, int width, int height) : width_(width), height_(height) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = width;
        // A negative height makes the bitmap top-down, so row y starts at y * width; at 32 bits
        // per pixel no row padding is needed.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        // If creation fails, bits_ stays null and valid() returns false, which callers check
        // before reading pixels.
        bitmap_ = CreateDIBSection(like, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bits_ = static_cast<const DWORD*>(bits);
    }
    ~PixelBuffer() {
        if (bitmap_) {
            DeleteObject(bitmap_);
        }
    }
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    HBITMAP bitmap() const { return bitmap_; }
    bool valid() const { return bits_ != nullptr; }
    // Masks off the top byte, leaving 0x00RRGGBB with red in bits 16 to 23.
    DWORD at(int x, int y) const { return bits_[y * width_ + x] & 0xFFFFFF; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Compares all 32 bits of every pixel, top byte included, and only after the sizes match.
    bool samePixels(const PixelBuffer& other) const {
        return width_ == other.width_ && height_ == other.height_ &&
               std::equal(bits_, bits_ + width_ * height_, other.bits_);
    }

private:
    int width_;
    int height_;
    HBITMAP bitmap_ = nullptr;
    const DWORD* bits_ = nullptr;
};

// Sends the message and waits up to kMessageTimeoutMs; SMTO_ABORTIFHUNG gives up at once on a
// window the system already considers hung. A zero return counts as failure only when an error
// code is set or the window is gone, and then it throws a HarnessError naming the window and the
// message.
LRESULT sendTo(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    // Cleared first, so a stale error code is not taken as this call's failure.
    SetLastError(0);
    // Wine returns 0 without an error for some answered messages (WM_GETFONT).
    if (!SendMessageTimeoutW(hwnd, msg, wParam, lParam, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                             kMessageTimeoutMs, &result) &&
        (GetLastError() != 0 || !IsWindow(hwnd))) {
        std::ostringstream out;
        out << "window " << hwnd << " (" << narrow(windowClass(hwnd))
            << ") did not answer message 0x" << std::hex << msg << " (error " << std::dec
            << GetLastError() << ")";
        throw HarnessError(out.str());
    }
    return static_cast<LRESULT>(result);
}

void postTo(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!PostMessageW(hwnd, msg, wParam, lParam)) {
        throw HarnessError("PostMessage failed, error " + std::to_string(GetLastError()));
    }
}

// What a key press leaves in the queue of the focused window; the program's
// message loop (IsDialogMessage, TranslateMessage) takes it from there.
void postKey(HWND target, UINT vk) {
    const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    // lParam layout: a repeat count of 1 in the low word and the scan code in bits 16 to 23;
    // key-up adds the previous-state bit 30 and the transition bit 31.
    const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16);
    const LPARAM up = down | (static_cast<LPARAM>(1) << 30) | (static_cast<LPARAM>(1) << 31);
    // Posted, not sent: key messages must arrive through the target thread's queue so that its own
    // loop translates them.
    postTo(target, WM_KEYDOWN, vk, down);
    postTo(target, WM_KEYUP, vk, up);
}

std::wstring lastErrorText(const char* what) {
    return widen(what) + L" failed, error " + std::to_wstring(GetLastError());
}

// Carries the wanted process ID and the output list through the LPARAM of EnumWindows.
struct EnumState {
    DWORD pid;
    std::vector<HWND>* out;
};

BOOL CALLBACK collectWindowsOfProcess(HWND hwnd, LPARAM param) {
    auto* state = reinterpret_cast<EnumState*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == state->pid) {
        state->out->push_back(hwnd);
    }
    // Returning TRUE keeps the enumeration going over every top-level window.
    return TRUE;
}

BOOL CALLBACK collectChildren(HWND hwnd, LPARAM param) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
    return TRUE;
}

std::vector<HWND> childrenOf(HWND parent) {
    std::vector<HWND> children;
    // EnumChildWindows visits descendants at every depth, not only direct children.
    EnumChildWindows(parent, collectChildren, reinterpret_cast<LPARAM>(&children));
    return children;
}

// Names the environment block entry, which may start with '=' (drive folders).
std::wstring_view entryName(std::wstring_view entry) {
    // Searches for '=' from index 1, so an entry such as =C:=C:\work yields =C:, and PATH=x yields
    // PATH.
    return entry.substr(0, entry.find(L'=', 1));
}

bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    // Compares upper-cased characters, since Windows environment names ignore case, so Path and
    // PATH match; it is also used for window class names.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// Copies the current environment, drops every entry whose name equals an override ignoring case,
// and appends the override. It returns zero-terminated entries ended by one more zero, the block
// layout CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::vector<wchar_t>
environmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block ends at an empty string; each step skips one entry and its terminator.
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            entries.emplace_back(p);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        std::erase_if(entries, [&](const std::wstring& e) {
            return sameNameIgnoringCase(entryName(e), name);
        });
        // If a name is given twice, only the later value is kept, because the later override
        // erases the entry the earlier one pushed.
        entries.push_back(name + L"=" + value);
    }
    std::vector<wchar_t> block;
    for (const auto& e : entries) {
        block.insert(block.end(), e.begin(), e.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Gives the fraction of pixels whose three channels each differ by at most 8; both buffers must
// have the same size. For a 32×32 icon to pass the 0.97 threshold, at least 994 of its 1024 pixels
// must match, so at most 30 may differ.
double matchRatio(const PixelBuffer& screen, const PixelBuffer& drawn) {
    auto close = [](DWORD a, DWORD b) {
        for (int shift = 0; shift < 24; shift += 8) {
            int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
            if (d > 8 || d < -8) {
                return false;
            }
        }
        return true;
    };
    int same = 0;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            same += close(screen.at(x, y), drawn.at(x, y)) ? 1 : 0;
        }
    }
    return static_cast<double>(same) / (screen.width() * screen.height());
}

// Reads what is on screen; the X server under Wine gives the composed image.
std::unique_ptr<PixelBuffer> captureScreen(const Rect& r) {
    // An empty or inverted rectangle cannot be captured, so the result is null.
    if (r.width <= 0 || r.height <= 0) {
        return nullptr;
    }
    ScreenDc screen;
    MemoryDc dc(screen.get());
    auto shot = std::make_unique<PixelBuffer>(screen.get(), r.width, r.height);
    if (!dc.get() || !shot->valid()) {
        return nullptr;
    }
    Selection s(dc.get(), shot->bitmap());
    // Any failure yields null, which callers treat as the screen being unreadable.
    if (!BitBlt(dc.get(), 0, 0, r.width, r.height, screen.get(), r.left, r.top, SRCCOPY)) {
        return nullptr;
    }
    return shot;
}

// A window just shown or changed may not be on screen yet: read until two
// reads agree.
std::unique_ptr<PixelBuffer> captureSettled(const Rect& r) {
    // Makes up to 60 more reads 50 ms apart, about 3 s, and returns the first read that matches
    // the one before it, or the last read if none settles. A failed read ends the loop with null.
    std::unique_ptr<PixelBuffer> last = captureScreen(r);
    for (int attempt = 0; last && attempt < 60; ++attempt) {
        Sleep(50);
        std::unique_ptr<PixelBuffer> next = captureScreen(r);
        if (!next || next->samePixels(*last)) {
            return next;
        }
        last = std::move(next);
    }
    return last;
}

// The box around pixels darker than mid-grey: text on the light backgrounds
// of buttons, labels and edit controls.
Rect inkBox(const PixelBuffer& pixels, int insetX, int insetY) {
    // The edges start inverted (left at width, right at -1), so the first dark pixel sets all
    // four; right still at -1 afterwards means no ink was found.
    int left = pixels.width(), top = pixels.height(), right = -1, bottom = -1;
    // The insets skip a frame of pixels on each side, such as a control's border.
    for (int y = insetY; y < pixels.height() - insetY; ++y) {
        for (int x = insetX; x < pixels.width() - insetX; ++x) {
            const DWORD p = pixels.at(x, y);
            // Integer luma with weights of 299, 587 and 114 per thousand: pure blue (0, 0, 255)
            // gives 29 and counts as ink, while mid grey 128 gives 128 and does not.
            const int luminance =
                (299 * ((p >> 16) & 0xFF) + 587 * ((p >> 8) & 0xFF) + 114 * (p & 0xFF)) / 1000;
            if (luminance < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return {};
    }
    // The edges are inclusive, hence the +1: ink in columns 3 to 10 gives a width of 8.
    return {left, top, right - left + 1, bottom - top + 1};
}

// Draws each stock icon at the control's size onto the box's background colour and compares the
// result with the captured control. The best match above 0.97 wins; with no match above that, the
// result is Unknown.
BoxIcon iconOnScreen(HWND iconControl) {
    const Rect r = screenRect(iconControl);
    const std::unique_ptr<PixelBuffer> captured = captureSettled(r);
    if (!captured) {
        return BoxIcon::Unknown;
    }
    const PixelBuffer& shot = *captured;
    ScreenDc screen;
    MemoryDc dc(screen.get());
    // Icons are transparent in their corners, where the box shows through.
    const DWORD bgr = shot.at(0, 0);
    // at() yields 0x00RRGGBB, so these shifts unpack red, green and blue for RGB.
    GdiObject background(CreateSolidBrush(RGB((bgr >> 16) & 0xFF, (bgr >> 8) & 0xFF, bgr & 0xFF)));

    auto idOf = [](LPCSTR resource) {
        // The stock icon IDs are integer resources; keeping only the low word turns them into the
        // LPCWSTR form that LoadIconW takes.
        return MAKEINTRESOURCEW(LOWORD(reinterpret_cast<ULONG_PTR>(resource)));
    };
    const std::pair<BoxIcon, LPCWSTR> candidates[] = {
        {BoxIcon::Stop, idOf(IDI_HAND)},
        {BoxIcon::Warning, idOf(IDI_EXCLAMATION)},
        {BoxIcon::Information, idOf(IDI_ASTERISK)},
        {BoxIcon::Question, idOf(IDI_QUESTION)},
    };
    BoxIcon best = BoxIcon::Unknown;
    double bestRatio = 0.97; // a few pixels may differ by blending
    for (const auto& [icon, id] : candidates) {
        // A fresh buffer for each candidate, so nothing drawn for an earlier icon remains.
        PixelBuffer drawn(screen.get(), r.width, r.height);
        if (!drawn.valid()) {
            return BoxIcon::Unknown;
        }
        Selection s(dc.get(), drawn.bitmap());
        RECT all{0, 0, r.width, r.height};
        FillRect(dc.get(), &all, static_cast<HBRUSH>(background.get()));
        DrawIconEx(dc.get(), 0, 0, LoadIconW(nullptr, id), r.width, r.height, 0, nullptr,
                   DI_NORMAL);
        // Flushes batched GDI drawing before the DIB bits are read directly.
        GdiFlush();
        const double ratio = matchRatio(shot, drawn);
        if (ratio > bestRatio) {
            bestRatio = ratio;
            best = icon;
        }
    }
    return best;
}

HWND iconControlOf(HWND box) {
    // Returns the first visible static child with the icon style; a box without one yields null,
    // and icon() then reports None.
    for (HWND child : childrenOf(box)) {
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (sameNameIgnoringCase(windowClass(child), L"Static") &&
            (style & SS_TYPEMASK) == SS_ICON && (style & WS_VISIBLE)) {
            return child;
        }
    }
    return nullptr;
}

} // namespace

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    // Two passes: the first asks for the UTF-8 length and the second converts into a buffer of
    // exactly that size. Empty input returns early because a zero-length conversion reports
    // failure.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Only absolute Unix paths are rewritten, so /tmp/a becomes Z:\tmp\a; anything else, such as C:\x
// or a relative path, comes back unchanged.
std::filesystem::path windowsPathFromUnix(std::string_view path) {
    std::wstring wide = widen(path);
    if (wide.empty() || wide.front() != L'/') {
        return wide;
    }
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return L"Z:" + wide;
}

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "{left " << r.left << ", top " << r.top << ", width " << r.width << ", height "
               << r.height << "}";
}

const char* toString(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::None:
        return "none";
    case BoxIcon::Stop:
        return "stop";
    case BoxIcon::Warning:
        return "warning";
    case BoxIcon::Information:
        return "information";
    case BoxIcon::Question:
        return "question";
    case BoxIcon::Unknown:
        break;
    }
    return "unknown";
}

std::wstring windowClass(HWND hwnd) {
    wchar_t name[256];
    const int n = GetClassNameW(hwnd, name, 256);
    // GetClassNameW returns 0 on failure, which gives an empty name.
    return std::wstring(name, static_cast<size_t>(std::max(n, 0)));
}

std::wstring windowText(HWND hwnd) {
    // Uses two messages: one for the length, then one that reads the text into length + 1
    // characters to leave room for the terminator. The result is cut to the smaller of copied and
    // length, so text that changed between the two messages cannot run past the buffer.
    const auto length = static_cast<size_t>(sendTo(hwnd, WM_GETTEXTLENGTH, 0, 0));
    std::wstring text(length + 1, L'\0');
    const auto copied = static_cast<size_t>(
        sendTo(hwnd, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data())));
    text.resize(std::min(copied, length));
    return text;
}

Rect screenRect(HWND hwnd) {
    RECT r{};
    if (!GetWindowRect(hwnd, &r)) {
        throw HarnessError(narrow(lastErrorText("GetWindowRect")));
    }
    // The whole window, frame included, in screen coordinates.
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    // GetTempPathW returns the size needed when the buffer is too small, hence the check against
    // MAX_PATH.
    if (n == 0 || n > MAX_PATH) {
        throw HarnessError(narrow(lastErrorText("GetTempPath")));
    }
    // The counter is shared by every TempDir in the process and, together with the process ID,
    // gives names such as drvtest-e2e-<pid>-3. Up to 100 names are tried, skipping any that
    // already exist.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            std::filesystem::path(base) /
            (L"drvtest-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw HarnessError(narrow(lastErrorText("CreateDirectory")));
}

TempDir::~TempDir() {
    // A process that has just ended may hold its image for a moment longer.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        // Up to 50 tries, 100 ms apart, about 5 s in all; if the folder still exists after that,
        // it is left behind without an error.
        std::filesystem::remove_all(path_, ec);
        if (!ec && !std::filesystem::exists(path_, ec)) {
            return;
        }
        Sleep(100);
    }
}

std::filesystem::path TempDir::copyIn(const std::filesystem::path& source,
                                      const std::wstring& name) const {
    const std::filesystem::path target = path_ / name;
    // FALSE overwrites an existing file of the same name.
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        throw HarnessError("cannot copy " + narrow(source.wstring()) + " to " +
                           narrow(target.wstring()) + ", error " + std::to_string(GetLastError()));
    }
    return target;
}

// ------------------------------------------------------- MessageBoxWindow

std::wstring MessageBoxWindow::text() const {
    // The fixed control ID is tried first; failing that, the first non-icon static child that has
    // text, and otherwise an empty string.
    if (HWND label = GetDlgItem(hwnd_, 0xFFFF)) {
        return windowText(label);
    }
    for (HWND child : childrenOf(hwnd_)) {
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (sameNameIgnoringCase(windowClass(child), L"Static") &&
            (style & SS_TYPEMASK) != SS_ICON) {
            std::wstring t = windowText(child);
            if (!t.empty()) {
                return t;
            }
        }
    }
    return {};
}

BoxIcon MessageBoxWindow::icon() const {
    HWND control = iconControlOf(hwnd_);
    if (!control) {
        return BoxIcon::None;
    }
    return iconOnScreen(control);
}

void MessageBoxWindow::pressOk(Millis timeout) const {
    if (!IsWindow(hwnd_)) {
        throw HarnessError("the message box is already gone");
    }
    // Posted rather than sent, so this thread does not block on the box's modal loop; when there
    // is no OK button, an IDOK command is posted to the box itself.
    if (HWND ok = GetDlgItem(hwnd_, IDOK)) {
        postTo(ok, BM_CLICK, 0, 0);
    } else {
        postTo(hwnd_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    // The box counts as answered only once its window is destroyed; on timeout, waitUntil throws
    // with this description.
    waitUntil([&] { return !IsWindow(hwnd_); }, timeout, "the message box to close after OK");
}

// ------------------------------------------------------------- ConsoleApp

ConsoleApp ConsoleApp::start(const std::filesystem::path& exe, const LaunchOptions& options) {
    std::error_code ec;
    // Checked up front, so a wrong path is reported plainly rather than as a CreateProcess error.
    if (!std::filesystem::is_regular_file(exe, ec)) {
        throw HarnessError("no such program: " + narrow(exe.wstring()));
    }
    ConsoleApp app;
    app.exeName_ = exe.filename().wstring();

    // The program must not hold the test run's output pipes after it ends.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    // An inheritable NUL serves as stdin, stdout and stderr; if it cannot be opened, the program
    // starts without STARTF_USESTDHANDLES and without inherited handles.
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                 nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW | (nul ? STARTF_USESTDHANDLES : 0);
    si.wShowWindow = SW_SHOWNORMAL;
    si.hStdInput = si.hStdOutput = si.hStdError = nul.get();

    // Quoted so a path with spaces stays one argument; CreateProcessW may write into the
    // command-line buffer, hence a modifiable string.
    std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
    std::vector<wchar_t> environment;
    // Without overrides, a null environment is passed and the program inherits this process's
    // environment.
    if (!options.env.empty()) {
        environment = environmentWith(options.env);
    }
    const std::filesystem::path workDir =
        options.workDir.empty() ? exe.parent_path() : options.workDir;

    PROCESS_INFORMATION pi{};
    // Started suspended, so the program is in the job before it runs any code or starts processes
    // of its own.
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, nul ? TRUE : FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                        environment.empty() ? nullptr : environment.data(), workDir.c_str(), &si,
                        &pi)) {
        throw HarnessError("cannot start " + narrow(exe.wstring()) + ", error " +
                           std::to_string(GetLastError()));
    }
    app.process_ = UniqueHandle(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    app.pid_ = pi.dwProcessId;

    // Should this test process die, the job takes the program with it.
    app.job_ = UniqueHandle(CreateJobObjectW(nullptr, nullptr));
    // If the job cannot be created, the program runs without it and is not killed when this
    // process dies; failures to set the limit or assign the process are not checked.
    if (app.job_) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(app.job_.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof(limits));
        AssignProcessToJobObject(app.job_.get(), app.process_.get());
    }
    // The primary thread handle is needed only for this resume; UniqueHandle closes it when start
    // returns.
    ResumeThread(thread.get());

    const std::wstring& cls = options.mainClass;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Polls every 20 ms for a visible top-level window of the wanted class. It gives up when the
    // program exits first or the deadline passes, and kills the program in the second case.
    for (;;) {
        for (HWND w : app.topLevelWindows()) {
            if (windowClass(w) == cls && IsWindowVisible(w)) {
                app.main_ = w;
                app.guiThread_ = GetWindowThreadProcessId(w, nullptr);
                // The window's set-up (such as its initial focus) may still
                // be running.
                app.sync();
                return app;
            }
        }
        if (!app.running()) {
            DWORD code = 0;
            GetExitCodeProcess(app.process_.get(), &code);
            throw HarnessError(app.describe() + " ended with exit code " + std::to_string(code) +
                               " before showing a window of class " + narrow(cls));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            app.kill();
            throw HarnessError(app.describe() + " showed no window of class " + narrow(cls) +
                               " within " + std::to_string(options.timeout.count()) +
                               " ms; killed");
        }
        Sleep(20);
    }
}

ConsoleApp::~ConsoleApp() {
    // Kills a program that is still running when the object is destroyed; a null process_ skips
    // this.
    if (process_ && running()) {
        kill();
    }
}

std::string ConsoleApp::describe() const {
    return narrow(exeName_) + " (pid " + std::to_string(pid_) + ")";
}

// Returns once the GUI thread is back in a call that retrieves messages, so the work it was doing
// when this was sent has finished; throws if it does not answer in time.
void ConsoleApp::sync() const {
    // Only a message loop answers a message sent from another thread.
    sendTo(main_, WM_NULL, 0, 0);
}

bool ConsoleApp::running() const {
    // With a zero timeout this only asks whether the process handle is already signalled.
    return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

std::vector<HWND> ConsoleApp::topLevelWindows() const {
    std::vector<HWND> windows;
    EnumState state{pid_, &windows};
    EnumWindows(collectWindowsOfProcess, reinterpret_cast<LPARAM>(&state));
    return windows;
}

HWND ConsoleApp::control(int id) const {
    HWND hwnd = GetDlgItem(main_, id);
    if (!hwnd) {
        throw HarnessError(describe() + " has no control with ID " + std::to_string(id));
    }
    return hwnd;
}

Rect ConsoleApp::controlRect(int id) const {
    RECT r{};
    GetWindowRect(control(id), &r);
    // Maps both corners at once from screen coordinates to the main window's client coordinates.
    MapWindowPoints(HWND_DESKTOP, main_, reinterpret_cast<POINT*>(&r), 2);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

LONG ConsoleApp::style(int id) const {
    return GetWindowLongW(control(id), GWL_STYLE);
}

int ConsoleApp::lineCount(int id) const {
    return static_cast<int>(sendTo(control(id), EM_GETLINECOUNT, 0, 0));
}

POINT ConsoleApp::charPosition(int id, int index) const {
    const auto packed = static_cast<DWORD>(sendTo(control(id), EM_POSFROMCHAR, index, 0));
    // The coordinates are signed 16-bit halves, so a character scrolled out of view to the left or
    // above comes back negative.
    return {static_cast<short>(LOWORD(packed)), static_cast<short>(HIWORD(packed))};
}

Rect ConsoleApp::inkOnScreen(int id, int insetX, int insetY) const {
    HWND hwnd = control(id);
    RECT client{};
    GetClientRect(hwnd, &client);
    // Takes the client area only, converted to screen coordinates, so the control's border is not
    // captured and the ink box is relative to that area.
    MapWindowPoints(hwnd, HWND_DESKTOP, reinterpret_cast<POINT*>(&client), 2);
    const std::unique_ptr<PixelBuffer> shot = captureSettled(
        {client.left, client.top, client.right - client.left, client.bottom - client.top});
    if (!shot) {
        throw HarnessError("cannot read the screen under control " + std::to_string(id));
    }
    return inkBox(*shot, insetX, insetY);
}

SIZE textExtent(const LOGFONTW& font, const std::wstring& text) {
    ScreenDc screen;
    MemoryDc dc(screen.get());
    GdiObject handle(CreateFontIndirectW(&font));
    Selection s(dc.get(), handle.get());
    SIZE size{};
    GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

LOGFONTW makeFont(const std::wstring& face, int height) {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    // Copies at most LF_FACESIZE - 1 characters into a zeroed struct, so the name stays terminated
    // and a longer face name is cut short.
    face.copy(lf.lfFaceName, LF_FACESIZE - 1);
    return lf;
}

// Renders the text black on white with a 4-pixel margin on every side and returns its ink box,
// whose left and top therefore include that 4-pixel offset.
Rect inkOfText(const LOGFONTW& font, const std::wstring& text) {
    const SIZE extent = textExtent(font, text);
    ScreenDc screen;
    MemoryDc dc(screen.get());
    PixelBuffer pixels(screen.get(), extent.cx + 8, extent.cy + 8);
    GdiObject handle(CreateFontIndirectW(&font));
    if (!dc.get() || !pixels.valid() || !handle.get()) {
        throw HarnessError("cannot draw text here");
    }
    // Both selections are declared after dc, pixels and handle, so they are undone before any of
    // those is freed.
    Selection bitmap(dc.get(), pixels.bitmap());
    Selection chosen(dc.get(), handle.get());
    RECT all{0, 0, pixels.width(), pixels.height()};
    FillRect(dc.get(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetTextColor(dc.get(), RGB(0, 0, 0));
    SetBkMode(dc.get(), TRANSPARENT);
    TextOutW(dc.get(), 4, 4, text.c_str(), static_cast<int>(text.size()));
    GdiFlush();
    return inkBox(pixels, 0, 0);
}

std::vector<int> ConsoleApp::tabWalk(int start, bool backwards) const {
    std::vector<int> ids;
    HWND first = control(start);
    HWND current = first;
    // Takes at most 256 steps and returns the IDs in tab order once the walk comes back to start,
    // for example {1, 2, 3} for 1→2→3→1.
    for (int step = 0; step < 256 && current; ++step) {
        ids.push_back(GetDlgCtrlID(current));
        current = GetNextDlgTabItem(main_, current, backwards ? TRUE : FALSE);
        if (current == first) {
            return ids;
        }
    }
    // A trailing 0 marks a walk that hit null or ran 256 steps without returning, so it cannot be
    // mistaken for a closed cycle.
    ids.push_back(0); // the walk did not come back to the start
    return ids;
}

HWND ConsoleApp::focusedWindow() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    // Reads the focus of the program's GUI thread, not of this thread; the result is null when the
    // call fails or nothing has the focus.
    if (!GetGUIThreadInfo(guiThread_, &info)) {
        return nullptr;
    }
    return info.hwndFocus;
}

int ConsoleApp::focusedId() const {
    HWND hwnd = focusedWindow();
    // Returns 0 when nothing has the focus or the focused window is not a direct child of the main
    // window.
    return hwnd && GetParent(hwnd) == main_ ? GetDlgCtrlID(hwnd) : 0;
}

void ConsoleApp::focus(int id) {
    HWND target = control(id);
    // waitUntil retries until the focus sticks; each attempt attaches anew, so SetFocus and
    // GetFocus act on the program's input state.
    waitUntil(
        [&] {
            AttachedInput attached(guiThread_);
            SetForegroundWindow(main_);
            SetActiveWindow(main_);
            SetFocus(target);
            return GetFocus() == target;
        },
        kDefaultWait, "control " + std::to_string(id) + " to take the focus");
}

HWND ConsoleApp::requireFocus() const {
    HWND focused = focusedWindow();
    if (!focused) {
        throw HarnessError(describe() + ": nothing has the focus to press a key on");
    }
    return focused;
}

void ConsoleApp::pressKey(UINT vk) {
    postKey(requireFocus(), vk);
}

int ConsoleApp::pressTab(bool shift, Millis settle) {
    HWND from = requireFocus();
    // A posted key carries no Shift; the receiver asks GetKeyState, which
    // reads the input state this thread shares once attached.
    AttachedInput attached(guiThread_);
    // Declared after attached, so Shift is released while the threads are still attached, before
    // they detach.
    std::optional<ShiftHeld> held;
    if (shift) {
        held.emplace();
    }
    postKey(from, VK_TAB);
    const auto deadline = std::chrono::steady_clock::now() + settle;
    // Waits until the focus leaves from or settle runs out; if the focus has not moved by then, it
    // is returned as it is.
    while (focusedWindow() == from && std::chrono::steady_clock::now() < deadline) {
        Sleep(20);
    }
    return focusedId();
}

void ConsoleApp::click(int id) {
    HWND button = control(id);
    // Checked before posting, so a click that cannot take effect fails here with its reason
    // instead of passing silently.
    if (!IsWindowVisible(button) || !IsWindowEnabled(button)) {
        throw HarnessError("control " + std::to_string(id) + " cannot be clicked: it is " +
                           (IsWindowVisible(button) ? "disabled" : "hidden"));
    }
    if (!IsWindowEnabled(main_)) {
        throw HarnessError("control " + std::to_string(id) +
                           " cannot be clicked: the main window is disabled (a box is open?)");
    }
    // Posted, so the call returns before the button's handler runs; a later sync or wait is needed
    // to see its effect.
    postTo(button, BM_CLICK, 0, 0);
}

void ConsoleApp::setText(int id, const std::wstring& text) {
    // Sets the text directly, with no focus change and no WM_CHAR, so the edit's own key handling
    // is bypassed.
    sendTo(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void ConsoleApp::type(int id, const std::wstring& text) {
    HWND edit = control(id);
    focus(id);
    // Selects everything first, so the typed characters replace the current text.
    sendTo(edit, EM_SETSEL, 0, -1);
    for (wchar_t c : text) {
        // Sends one WM_CHAR per UTF-16 unit with a repeat count of 1; sending means each is
        // handled before the next.
        sendTo(edit, WM_CHAR, c, 1);
    }
}

void ConsoleApp::waitForText(int id, const std::wstring& expected, Millis timeout) const {
    HWND hwnd = control(id);
    std::wstring last;
    try {
        // Records the last text read, so a timeout reports what the control showed instead.
        waitUntil([&] { return (last = windowText(hwnd)) == expected; }, timeout,
                  "control " + std::to_string(id) + " to read \"" + narrow(expected) + "\"");
    } catch (const HarnessError& e) {
        throw HarnessError(std::string(e.what()) + "; it reads \"" + narrow(last) + "\"");
    }
}

std::vector<HWND> ConsoleApp::boxes() const {
    std::vector<HWND> found;
    for (HWND w : topLevelWindows()) {
        // #32770 is the system dialog class that message boxes use; any visible one of the process
        // counts here, whoever owns it.
        if (windowClass(w) == L"#32770" && IsWindowVisible(w)) {
            found.push_back(w);
        }
    }
    return found;
}

std::optional<MessageBoxWindow> ConsoleApp::findBox() const {
    for (HWND w : boxes()) {
        // Only a box owned by the main window is returned.
        if (GetWindow(w, GW_OWNER) == main_) {
            return MessageBoxWindow(w);
        }
    }
    return std::nullopt;
}

MessageBoxWindow ConsoleApp::waitForBox(Millis timeout) const {
    std::optional<MessageBoxWindow> box;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!(box = findBox())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::ostringstream out;
            out << describe() << " showed no message box owned by its main window within "
                << timeout.count() << " ms";
            // On timeout, lists every visible box owned by another window, to tell a wrongly owned
            // box from no box at all.
            for (HWND w : boxes()) {
                out << "; a box \"" << narrow(windowText(w)) << "\" is owned by "
                    << GetWindow(w, GW_OWNER) << " (class "
                    << narrow(windowClass(GetWindow(w, GW_OWNER))) << "), not by the main window "
                    << main_;
            }
            throw HarnessError(out.str());
        }
        if (!running()) {
            throw HarnessError(describe() + " ended without showing a message box");
        }
        Sleep(20);
    }
    return *box;
}

void ConsoleApp::expectNoBox(Millis within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // A do-while, so the check runs at least once even when within is zero.
    do {
        const std::vector<HWND> shown = boxes();
        if (!shown.empty()) {
            MessageBoxWindow box(shown.front());
            throw HarnessError(describe() + " showed a message box \"" + narrow(box.caption()) +
                               "\": \"" + narrow(box.text()) + "\"");
        }
        Sleep(20);
    } while (std::chrono::steady_clock::now() < deadline);
}

DWORD ConsoleApp::close(Millis timeout) {
    // Posted, so the program closes on its own loop; waitForExit then kills it and throws if it
    // has not ended within timeout.
    postTo(main_, WM_CLOSE, 0, 0);
    try {
        return waitForExit(timeout);
    } catch (const HarnessError& e) {
        throw HarnessError(std::string(e.what()) + " after WM_CLOSE");
    }
}

DWORD ConsoleApp::waitForExit(Millis timeout) {
    // Waits at most timeout; when that runs out, it kills the program and throws instead of
    // returning an exit code.
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        kill();
        throw HarnessError(describe() + " was still running " + std::to_string(timeout.count()) +
                           " ms later and was killed");
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

void ConsoleApp::kill() {
    // Exit code 0xDEAD marks a kill; the wait of up to 10 s lets the process finish ending before
    // its handle is used again.
    TerminateProcess(process_.get(), 0xDEAD);
    WaitForSingleObject(process_.get(), 10000);
}

} // namespace e2e
