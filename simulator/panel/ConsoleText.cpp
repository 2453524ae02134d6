/*
 * Writes UTF-8 text to stdout or stderr through Print, which picks its path by whether the handle
 * is a console.
 */
#include "simulator/panel/ConsoleText.h"

#include <windows.h>

#include <string>

#include "helpers/Ansi.h"

namespace {

void Print(DWORD which, std::string_view utf8) {
    const HANDLE target = GetStdHandle(which);
    if (!target || target == INVALID_HANDLE_VALUE || utf8.empty()) {
        return;
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(target, &mode)) {
        const std::wstring wide = Utf8ToWide(utf8);
        WriteConsoleW(target, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // CR goes only before a lone LF: a, LF, b, CR, LF goes out as a, CR, LF, b, CR, LF, with
        // no second CR before the existing pair.
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) {
            bytes += '\r';
        }
        bytes += utf8[i];
    }
    WriteFile(target, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

} // namespace

void PrintOut(std::string_view utf8) {
    Print(STD_OUTPUT_HANDLE, utf8);
}

void PrintError(std::string_view utf8) {
    Print(STD_ERROR_HANDLE, utf8);
}
