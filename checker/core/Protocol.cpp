/*
 * Encodes and decodes the child-to-parent message lines and turns exit codes into text for
 * reports. EncodeMessage joins fields with tabs and escapes backslash, tab, CR and LF, so
 * DecodeMessage can split on raw tabs and undo the escapes.
 */
#include "checker/core/Protocol.h"

#include "helpers/ExceptionName.h"
#include "helpers/Hex.h"

#include <cstddef>

std::string EncodeMessage(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += '\t';
        }
        // Escaping the backslash itself keeps an escaped field from being misread as a separator.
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
    // Decoding always yields at least one field: an empty line gives one empty field.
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

std::string Hex32(std::uint32_t value) {
    return HexDigits(value, 8);
}

std::string DescribeExitCode(std::uint32_t code) {
    // Error-severity codes and any code ExceptionName can name are shown in hex; others as
    // decimal, e.g. 3 gives "exit code 3".
    if ((code & 0xC0000000u) == 0xC0000000u || *ExceptionName(code) != '\0') {
        const std::string name = ExceptionName(code);
        return Hex32(code) + (name.empty() ? "" : " " + name);
    }
    return "exit code " + std::to_string(code);
}
