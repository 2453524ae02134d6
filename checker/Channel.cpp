/*
 * Writes the child's messages to the parent's pipe. Open stores the handle that every later write
 * uses. Send encodes ordinary messages, while SendException builds its tab-separated line by hand
 * in a stack buffer so that it can run inside exception handlers.
 */
#include "checker/Channel.h"

#include <vector>

#include "checker/Protocol.h"

namespace channel {
namespace {

HANDLE gPipe = nullptr; // owned until the process ends

void Write(const char* data, DWORD size) {
    DWORD written = 0;
    // Retries until all of size is written. It stops without an error when there is no pipe, when
    // WriteFile fails or when it writes nothing, so a broken pipe cannot stall the child.
    while (gPipe && size > 0 && WriteFile(gPipe, data, size, &written, nullptr) && written > 0) {
        data += written;
        size -= written;
    }
}

// Writes exactly digits lowercase hex digits, lowest last, and returns the position after them:
// 0xC0000005 with 8 digits gives c0000005. Any higher bits are dropped.
char* AppendHex(char* out, unsigned long long value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    return out + digits;
}

} // namespace

void Open(HANDLE pipe) {
    gPipe = pipe;
}

void Send(std::initializer_list<std::string> fields) {
    const std::string line = EncodeMessage(std::vector<std::string>(fields));
    Write(line.data(), static_cast<DWORD>(line.size()));
}

void SendException(DWORD code, const void* address, bool onCheckerThread) {
    // Room for the fixed fields plus a file name that UTF-8 can make up to three bytes per UTF-16
    // unit of a MAX_PATH name.
    char line[96 + 3 * MAX_PATH];
    char* out = line;
    for (const char* s = "exc\t"; *s; ++s) {
        *out++ = *s;
    }
    out = AppendHex(out, code, 8);
    *out++ = '\t';
    // Two digits per byte of a pointer: 16 on 64-bit, 8 on 32-bit.
    out = AppendHex(out, reinterpret_cast<unsigned long long>(address),
                    static_cast<int>(2 * sizeof(void*)));
    *out++ = '\t';
    for (const char* s = onCheckerThread ? "checker" : "other"; *s; ++s) {
        *out++ = *s;
    }
    *out++ = '\t';
    // The module's file name, converted on the stack.
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module)) {
        const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
        DWORD start = length;
        while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') {
            --start;
        }
        // One byte is held back for the closing newline. A name that does not fit makes the
        // conversion return 0, and the name is then left out.
        const int room = static_cast<int>(line + sizeof line - 1 - out);
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, path + start, static_cast<int>(length - start), out,
                                room, nullptr, nullptr);
        out += n > 0 ? n : 0;
    }
    *out++ = '\n';
    Write(line, static_cast<DWORD>(out - line));
}

} // namespace channel
