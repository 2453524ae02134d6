/*
 * Writes UTF-8 text to a handle, choosing the method by whether the handle is a console.
 */
#include "helpers/ConsoleOutput.h"

#include <algorithm>
#include <string>

#include "helpers/Ansi.h"

void WriteText(HANDLE target, std::string_view utf8) {
    if (!target || target == INVALID_HANDLE_VALUE || utf8.empty()) {
        return;
    }
    DWORD mode = 0;
    // Only a console handle has a console mode. It gets UTF-16 through WriteConsoleW in chunks of
    // at most 8192 characters, advancing by the count each write reports.
    if (GetConsoleMode(target, &mode)) {
        const std::wstring wide = Utf8ToWide(utf8);
        DWORD written = 0;
        for (std::size_t at = 0; at < wide.size();) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 8192));
            if (!WriteConsoleW(target, wide.data() + at, chunk, &written, nullptr) ||
                written == 0) {
                return;
            }
            at += written;
        }
        return;
    }
    std::string bytes;
    bytes.reserve(utf8.size() + utf8.size() / 40);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Bare LFs become CR LF and existing pairs stay as they are, so "a\r\nb\n" becomes
        // "a\r\nb\r\n".
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) {
            bytes += '\r';
        }
        bytes += utf8[i];
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
        // A failed write or one that writes zero bytes ends the output silently, so the loop
        // cannot spin.
        if (!WriteFile(target, data, chunk, &written, nullptr) || written == 0) {
            return;
        }
        data += written;
        left -= written;
    }
}

void WriteStdout(std::string_view utf8) {
    WriteText(GetStdHandle(STD_OUTPUT_HANDLE), utf8);
}

void WriteStderr(std::string_view utf8) {
    WriteText(GetStdHandle(STD_ERROR_HANDLE), utf8);
}
