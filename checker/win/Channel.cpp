/*
 * Everything the child tells the parent goes through Write onto the pipe given to Open; Send
 * encodes fields with EncodeMessage, while SendException builds a line by hand in a stack buffer
 * for the crash handlers. For that line, AppendModuleName names the module at an address or,
 * failing that, AppendGoneImage names the image NoteUnloadedImage recorded and how long ago it
 * went. The unloaded image's base, size, name and time sit in fixed globals so any handler can
 * read them at any moment.
 */
#include "checker/win/Channel.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "checker/win/Probe.h"
#include "checker/core/Protocol.h"
#include "checker/win/System.h"
#include "helpers/Hex.h"

namespace channel {
namespace {

// Null until Open, and Write sends nothing while it is.
HANDLE gPipe = nullptr; // owned until the process ends

void Write(const char* data, DWORD size) {
    DWORD written = 0;
    // Loops over partial writes; an error or a zero write drops the rest.
    while (gPipe && size > 0 && WriteFile(gPipe, data, size, &written, nullptr) && written > 0) {
        data += written;
        size -= written;
    }
}

// The image last unloaded, written by the checker's thread between calls
// and read by any handler: a fixed buffer, so a reader never meets memory
// being freed.
std::atomic<std::uintptr_t> gGoneBase{0};
std::atomic<std::size_t> gGoneSize{0};
char gGoneName[MAX_PATH] = {};
std::atomic<double> gGoneAt{0};

char* AppendText(char* out, char* end, const char* text) {
    while (*text && out < end) {
        *out++ = *text++;
    }
    return out;
}

char* AppendDecimal(char* out, char* end, unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0 && out < end) {
        *out++ = digits[--n];
    }
    return out;
}

// "MurroTolvane.dll's image, unloaded 2 ms before", for an address where the
// driver's image was.
char* AppendGoneImage(char* out, char* end, const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t base = gGoneBase.load();
    // A zero base means no image was noted. Base 0x10000 and size 0x8000 take 0x10000 up to
    // 0x17FFF.
    if (base == 0 || at < base || at - base >= gGoneSize.load()) {
        return out;
    }
    const double ms = NowMs() - gGoneAt.load();
    out = AppendText(out, end, gGoneName);
    out = AppendText(out, end, kUnloadedImageMark);
    // Rounded to the nearest millisecond: 2.4 gives 2, and a negative gap gives 0.
    out = AppendDecimal(out, end, ms > 0 ? static_cast<unsigned long long>(ms + 0.5) : 0);
    return AppendText(out, end, " ms before");
}

// The file name of the module at address, converted on the stack.
char* AppendModuleName(char* out, char* end, const void* address) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    // Only looks the module up, without taking a reference that would keep it loaded.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return AppendGoneImage(out, end, address);
    }
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    DWORD start = length;
    // Backs up to the last slash so only the file name is appended.
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') {
        --start;
    }
    // Converts straight into the room left; on failure n is 0 and nothing is appended.
    const int n = WideCharToMultiByte(CP_UTF8, 0, path + start, static_cast<int>(length - start),
                                      out, static_cast<int>(end - out), nullptr, nullptr);
    return out + (n > 0 ? n : 0);
}

} // namespace

void Open(HANDLE pipe) {
    gPipe = pipe;
}

void NoteUnloadedImage(const void* base, std::size_t size, const std::string& name,
                       double unloadedAtMs) {
    // Base is cleared first and set last, so a handler reading meanwhile finds base 0 and names
    // nothing rather than a mix of old and new.
    gGoneBase = 0;
    std::size_t n = 0;
    // Leaves room for the terminating null, so a longer name is cut.
    for (; n < name.size() && n + 1 < sizeof gGoneName; ++n) {
        gGoneName[n] = name[n];
    }
    gGoneName[n] = '\0';
    gGoneSize = size;
    gGoneAt = unloadedAtMs;
    gGoneBase = reinterpret_cast<std::uintptr_t>(base);
}

void Send(std::initializer_list<std::string> fields) {
    const std::string line = EncodeMessage(std::vector<std::string>(fields));
    Write(line.data(), static_cast<DWORD>(line.size()));
}

// Tab-separated: "exc", the code in 8 hex digits, the address, which thread, the module; for
// another thread also its id and where it started.
void SendException(DWORD code, const void* address, bool onCheckerThread) {
    // Small: on a stack overflow this runs in what is left of the stack.
    char line[128 + 4 * MAX_PATH];
    char* out = line;
    for (const char* s = "exc\t"; *s; ++s) {
        *out++ = *s;
    }
    out = WriteHexDigits(out, code, 8);
    *out++ = '\t';
    out = WriteHexDigits(out, reinterpret_cast<unsigned long long>(address),
                         static_cast<int>(2 * sizeof(void*)));
    *out++ = '\t';
    for (const char* s = onCheckerThread ? "checker" : "other"; *s; ++s) {
        *out++ = *s;
    }
    *out++ = '\t';
    // The end given leaves one byte for the newline written last.
    out = AppendModuleName(out, line + sizeof line - 1, address);
    if (!onCheckerThread) {
        // Which thread of the driver's: its id and where it started.
        *out++ = '\t';
        char digits[12];
        int n = 0;
        // Digits are collected in reverse; n == 0 still writes "0" for an id of 0.
        for (DWORD id = GetCurrentThreadId(); n == 0 || id > 0; id /= 10) {
            digits[n++] = static_cast<char>('0' + id % 10);
        }
        while (n > 0 && out < line + sizeof line - 2) {
            *out++ = digits[--n];
        }
        *out++ = '\t';
        // Without a start address the field stays empty after its tab.
        if (const void* start = ThreadStartAddress(GetCurrentThread())) {
            *out++ = '0';
            *out++ = 'x';
            out = WriteHexDigits(out, reinterpret_cast<unsigned long long>(start),
                                 static_cast<int>(2 * sizeof(void*)));
            for (const char* s = " in "; *s; ++s) {
                *out++ = *s;
            }
            out = AppendModuleName(out, line + sizeof line - 1, start);
        }
    }
    *out++ = '\n';
    Write(line, static_cast<DWORD>(out - line));
}

} // namespace channel
