// The JUnit escaping, the driver-text printing and the report's lines on
// arbitrary bytes: never a crash, and always valid UTF-8 that XML can hold,
// with no markup character left raw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "contract/DriverText.h"
#include "contract/Report.h"
#include "contract/Xml.h"

namespace {

// Aborts rather than returning, so that libFuzzer records the input as a crash; every check in
// this file goes through it.
void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Strict UTF-8 read on its own (not through the code under test): calls
// visit for each code point, aborts on anything malformed.
template <class Visit> void ForEachCodePoint(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. Continuation bytes and bytes from 0xF8 up give 0, which the next line
        // refuses.
        const std::size_t length = b < 0x80             ? 1
                                   : (b & 0xE0) == 0xC0 ? 2
                                   : (b & 0xF0) == 0xE0 ? 3
                                   : (b & 0xF8) == 0xF0 ? 4
                                                        : 0;
        Require(length != 0 && i + length <= text.size());
        // Keeps only the payload bits of the lead byte. 0x7F >> 2 is 0x1F for two bytes, 0x0F for
        // three and 0x07 for four.
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            Require((next & 0xC0) == 0x80);
            c = (c << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry, indexed by length, so overlong forms
        // fail. C0 80 decodes to 0, which is below 0x80, and is refused. Values past 0x10FFFF and
        // the surrogate range fail too.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        Require(c >= smallest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
        visit(c);
        i += length;
    }
}

// The attribute flag adds the characters that a quoted attribute value must not hold raw.
void RequireXmlSafe(std::string_view xml, bool attribute) {
    ForEachCodePoint(xml, [&](char32_t c) {
        // The XML 1.0 character range: tab, line feed, carriage return and the ranges listed.
        // Other control bytes and 0xFFFE or 0xFFFF fail.
        Require(c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000);
        Require(c != '<' && c != '>');
        Require(!attribute || (c != '"' && c != '\'' && c != '\t' && c != '\n' && c != '\r'));
    });
    // Each ampersand must begin one of the references listed, so a bare & or any other entity
    // fails.
    for (std::size_t at = xml.find('&'); at != std::string_view::npos; at = xml.find('&', at + 1)) {
        const std::string_view rest = xml.substr(at);
        bool known = false;
        for (std::string_view reference :
             {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#9;", "&#10;", "&#13;"}) {
            known = known || rest.substr(0, reference.size()) == reference;
        }
        Require(known);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RequireXmlSafe(XmlText(bytes), false);
    RequireXmlSafe(XmlAttribute(bytes), true);

    // Reads the bytes as UTF-16 units in the platform's byte order; an odd last byte is dropped.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    // The first byte also sets the unit limit, so limits from 0 to 255 are tried.
    const std::size_t maxUnits = size > 0 ? data[0] : 0;
    const std::string printable = PrintableDriverText(units, maxUnits);
    ForEachCodePoint(printable, [](char32_t c) {
        // No C0 or C1 control, no DEL and no line or paragraph separator may come out raw.
        Require(c >= 0x20 && (c < 0x7F || c > 0x9F) && c != 0x2028 && c != 0x2029);
    });
    // At most \uDXXX per unit, and the suffix.
    Require(printable.size() <= 6 * maxUnits + 64);

    // The same bytes fill every string field of a failing check and of the run summary.
    const CheckResult check{
        std::string(bytes), Verdict::Fail, std::string(bytes), {std::string(bytes)}, 0};
    const std::string report =
        FormatReport({std::string(bytes), std::string(bytes), {}, 0}, {check});
    // No control below 0x20 except line feed, and no DEL, may reach the report.
    ForEachCodePoint(report, [](char32_t c) { Require(c == '\n' || (c >= 0x20 && c != 0x7F)); });
    return 0;
}
