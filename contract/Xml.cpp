/*
 * Turns possibly malformed UTF-8 into XML 1.0 character data. Escaped decodes one code point at a
 * time with NextUtf8, swaps malformed sequences and characters XML forbids for U+FFFD, and writes
 * either the escape function's reference or the code point re-encoded by AppendUtf8. XmlText and
 * XmlAttribute differ only in their escape function, and AttributeReference falls back to
 * TextReference.
 */
#include "contract/Xml.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// XML 1.0's Char production; everything else cannot appear in a document,
// not even as a character reference.
bool XmlAllows(char32_t c) {
    // This leaves out U+FFFE, U+FFFF, the surrogates and every C0 control but tab, LF and CR.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

template <class Escape> std::string Escaped(std::string_view utf8, Escape escape) {
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const Utf8Step step = NextUtf8(utf8);
        utf8.remove_prefix(step.length);
        // A malformed sequence already arrives as U+FFFD, which passes this test.
        const char32_t c = XmlAllows(step.codePoint) ? step.codePoint : kReplacement;
        if (const char* reference = escape(c)) {
            out += reference;
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

const char* TextReference(char32_t c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>': // so that "]]>" never appears in content
        return "&gt;";
    default:
        return nullptr;
    }
}

const char* AttributeReference(char32_t c) {
    switch (c) {
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    // A parser turns these into blanks when it normalises an attribute;
    // references keep them.
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    default:
        return TextReference(c);
    }
}

} // namespace

Utf8Step NextUtf8(std::string_view utf8) {
    const auto lead = static_cast<unsigned char>(utf8[0]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // The bounds of the second byte exclude overlong forms (E0, F0), UTF-16
    // surrogates (ED) and code points above U+10FFFF (F4); C0, C1 and F5-FF
    // start nothing.
    std::size_t continuations = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        c = lead & 0x0F;
        // E0 80 80 would spell U+0000 overlong and is refused; E0 A0 80 is U+0800, the first
        // three-byte code point.
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        c = lead & 0x07;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {kReplacement, 1};
    }
    std::size_t length = 1;
    for (; continuations > 0; --continuations) {
        if (length >= utf8.size()) {
            // A truncated character such as E2 82 at the end gives one U+FFFD for the bytes
            // consumed so far.
            return {kReplacement, length};
        }
        const auto next = static_cast<unsigned char>(utf8[length]);
        if (next < lower || next > upper) {
            // The offending byte is not consumed, so the next step decodes it afresh.
            return {kReplacement, length};
        }
        c = (c << 6) | (next & 0x3F);
        // Only the second byte has narrowed bounds; the later ones take any continuation byte.
        lower = 0x80;
        upper = 0xBF;
        ++length;
    }
    return {c, length};
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // U+1F600 encodes as F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string XmlText(std::string_view utf8) {
    return Escaped(utf8, TextReference);
}

std::string XmlAttribute(std::string_view utf8) {
    return Escaped(utf8, AttributeReference);
}
