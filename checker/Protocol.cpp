/*
 * Frames messages as single text lines: fields are joined by tabs and closed by a newline, with
 * backslash, tab, newline and carriage return escaped so that neither separator can appear inside
 * a field. DecodeMessage reverses this. It expects the line without its newline, since a raw
 * newline would be kept in the last field. The remaining helpers turn process exit codes into
 * readable text for reports.
 */
#include "checker/Protocol.h"

#include <cstddef>

// Example: the fields "a<tab>b" and "c" encode as a, backslash, t, b, a real tab, c and a newline;
// an empty vector encodes as a bare newline, which decodes to one empty field rather than none.
std::string EncodeMessage(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += '\t';
        }
        for (char c : fields[i]) {
            switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\t':
                line += "\\t";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            default:
                line += c;
            }
        }
    }
    line += '\n';
    return line;
}

std::vector<std::string> DecodeMessage(std::string_view line) {
    // Starting with one field means an empty line decodes to a single empty field; each raw tab
    // opens a new field.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char e = line[++i];
            fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Unknown codes give an empty string; two codes map to "C++ exception" and two to "Ctrl+C".
std::string ExceptionName(std::uint32_t code) {
    switch (code) {
    case 0xC0000005:
        return "access violation";
    case 0xC00000FD:
        return "stack overflow";
    case 0xC000001D:
        return "illegal instruction";
    case 0xC0000096:
        return "privileged instruction";
    case 0xC0000094:
        return "integer divide by zero";
    case 0xC0000095:
        return "integer overflow";
    case 0xC000008C:
        return "array bounds exceeded";
    case 0xC000008D:
        return "floating point denormal operand";
    case 0xC000008E:
        return "floating point division by zero";
    case 0xC000008F:
        return "floating point inexact result";
    case 0xC0000090:
        return "invalid floating point operation";
    case 0xC0000091:
        return "floating point overflow";
    case 0xC0000092:
        return "floating point stack check";
    case 0xC0000093:
        return "floating point underflow";
    case 0xC0000006:
        return "in-page error";
    case 0x80000001:
        return "guard page violation";
    case 0x80000002:
        return "data type misalignment";
    case 0x80000003:
        return "breakpoint";
    case 0xC0000374:
        return "heap corruption";
    case 0xC0000409:
        return "stack buffer overrun";
    case 0xC0000420:
        return "assertion failure";
    case 0xC0000025:
        return "non-continuable exception";
    case 0xC0000026:
        return "invalid exception disposition";
    case 0xE06D7363:
        return "C++ exception";
    case 0x20474343:
        return "C++ exception";
    case 0x40010005:
    case 0x40010008:
        return "Ctrl+C";
    default:
        return {};
    }
}

// Fills from the right, one nibble per digit, so the result is always eight lowercase digits with
// leading zeros and no prefix; 0xC0000005 gives "c0000005".
std::string Hex32(std::uint32_t value) {
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::string DescribeExitCode(std::uint32_t code) {
    // Codes with both top bits set, or with a known name, are shown in hex: 0xC0000005 gives
    // "c0000005 access violation", 0x80000003 gives "80000003 breakpoint", an unnamed 0xC0001234
    // gives "c0001234", and 1 gives "exit code 1".
    if ((code & 0xC0000000u) == 0xC0000000u || ExceptionName(code).size() > 0) {
        const std::string name = ExceptionName(code);
        return Hex32(code) + (name.empty() ? "" : " " + name);
    }
    return "exit code " + std::to_string(code);
}
