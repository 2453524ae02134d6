// A short session with the simulated cash unit, for the README's pictures:
// the fresh window, then log-in, a simulated customer paying in, a finished
// payment and its money listing. Saves one BMP of the window after each.
//   e2e_demo <console exe> <folder for the pictures>
#include "ControlIds.h"
#include "Harness.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The window as it is on screen, frame included, as a 24-bit BMP.
void SaveWindowPicture(HWND window, const std::filesystem::path& file) {
    const e2e::Rect r = e2e::screenRect(window);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, r.width, r.height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, r.width, r.height, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, previous);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof(info);
    info.biWidth = r.width;
    info.biHeight = r.height; // bottom-up, as BMP files store it
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const int stride = (r.width * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<std::size_t>(stride) * r.height);
    GetDIBits(memory, bitmap, 0, r.height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
              DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);

    BITMAPFILEHEADER header = {};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof(header) + sizeof(info);
    header.bfSize = header.bfOffBits + static_cast<DWORD>(pixels.size());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    out.write(reinterpret_cast<const char*>(&info), sizeof(info));
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_demo <console exe> <picture folder>\n");
        return 2;
    }
    try {
        const std::filesystem::path exe = e2e::windowsPathFromUnix(argv[1]);
        const std::filesystem::path pictures = e2e::windowsPathFromUnix(argv[2]);
        e2e::ConsoleApp app = e2e::ConsoleApp::start(exe, {.workDir = exe.parent_path()});
        Sleep(500);
        app.sync();
        SaveWindowPicture(app.mainWindow(), pictures / "console.bmp");

        app.click(kIdButton8);
        app.waitForText(kIdLaStatus, L"Stauts: Inloggad");
        // The simulated customer feeds coins and notes for a few seconds.
        Sleep(3500);
        app.click(kIdButton1);
        e2e::waitUntil([&] { return app.lineCount(kIdMemo1) > 1; }, e2e::kDefaultWait,
                       "the money listing");
        Sleep(300);
        app.sync();
        SaveWindowPicture(app.mainWindow(), pictures / "session.bmp");

        return static_cast<int>(app.close());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_demo: %s\n", e.what());
        return 1;
    }
}
