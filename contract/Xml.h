#pragma once
// Portable: no Windows header may be included here.
// Escaping for the JUnit report. Input is UTF-8 that may be malformed; the
// output is always well-formed XML 1.0 character data.
#include <cstddef>
#include <string>
#include <string_view>

// Element content: & < > escaped; malformed UTF-8 and code points XML 1.0
// forbids (control characters other than tab, LF and CR; U+FFFE, U+FFFF;
// surrogates) become U+FFFD.
std::string XmlText(std::string_view utf8);

// Attribute values: as XmlText, and " ' escaped, tab, LF and CR as character
// references so that they survive attribute normalisation.
std::string XmlAttribute(std::string_view utf8);

// One code point from the front of UTF-8 that may be malformed, and the bytes
// it took. A malformed sequence gives U+FFFD once for its longest valid start
// (a truncated character counts once; a byte that can neither start nor
// continue a character counts alone), as common decoders do, so a reader
// sees as many replacement characters as a browser would. utf8 is not empty.
struct Utf8Step {
    char32_t codePoint;
    std::size_t length;
};
Utf8Step NextUtf8(std::string_view utf8);

// codePoint (a scalar value: no surrogate, at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);
