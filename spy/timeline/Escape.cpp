/*
 * Walks a text one UTF-8 sequence at a time through SequenceAt and rewrites it for an HTML page or
 * a JSON string. Both escapers replace each byte that starts no valid sequence on its own and step
 * one byte on, so decoding picks up again at the next byte. Shortened cuts by bytes but backs up
 * to a character's start, and Grouped spaces a figure's digits in threes.
 */
#include "spy/timeline/Escape.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at text[at], or 0 when none starts there
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t SequenceAt(std::string_view text, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Lead bytes 0xC0, 0xC1 and 0xF5 upward fall to the final else: the first two could only start
    // overlong two-byte forms, the rest values above U+10FFFF.
    std::size_t length = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the text's end counts as none, so a trailing lone lead byte is
    // replaced and nothing past the end is read.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Two-byte overlongs are already kept out by the lead range; E0 80 80, for example, decodes to
    // 0 with length 3 and is rejected here.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

void AppendHex4(std::string& out, unsigned value) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
}

} // namespace

std::string HtmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = SequenceAt(text, at, code);
        // An invalid byte is replaced alone and the walk steps one byte, so a valid sequence right
        // after it is still kept.
        if (length == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        switch (code) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Tab and line feed stay as they are; every other C0 control and DEL becomes the
            // replacement, so no raw control reaches the page.
            if ((code < 0x20 && code != '\t' && code != '\n') || code == 0x7F) {
                out += kReplacement;
            } else {
                out.append(text.substr(at, length));
            }
        }
        at += length;
    }
    return out;
}

std::string JsonQuoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = SequenceAt(text, at, code);
        if (length == 0) {
            // One escape per invalid byte: three bad bytes in a row give three escapes.
            AppendHex4(out, 0xFFFD);
            ++at;
            continue;
        }
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == '<' || code == '>' || code == '&' || code == 0x2028 ||
                   code == 0x2029) {
            // Only code points up to 0xFFFF reach here, so four hex digits are enough.
            AppendHex4(out, code);
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    out += '"';
    return out;
}

std::string Shortened(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return std::string(text);
    }
    std::size_t cut = bytes;
    // Backs up over continuation bytes (10xxxxxx) so the cut never splits a character: for "héllo"
    // and bytes 2, text[2] is é's second byte, cut becomes 1 and the result is "h...". The dots
    // come on top of bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "...";
}

std::string Grouped(long long n) {
    const std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes before each digit whose count of digits left is a multiple of three: for
        // -1234567 the seven digits get spaces before indices 1 and 4, giving "-1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}
