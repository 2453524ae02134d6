/*
 * Describes in words how floating-point control state differs between two snapshots: the x87
 * control word, the SSE MXCSR and the x87 register stack depth. Only control bits are compared, so
 * status flags that change alone give no text. Each changed area adds one part and parts are
 * joined with "; ", so an empty result means nothing worth reporting changed.
 */
#include "contract/FloatingPointChange.h"

#include <vector>

#include "helpers/Hex.h"

namespace {

std::string Hex4(unsigned value) {
    return HexDigits(value, 4);
}

} // namespace

std::string DescribeFloatingPointChange(FloatingPointControl before, FloatingPointControl after) {
    std::vector<std::string> parts;
    // x87 control word: exception masks bits 0-5, precision 8-9, rounding 10-11.
    const unsigned x87Mask = 0x0F3F;
    if ((before.x87 & x87Mask) != (after.x87 & x87Mask)) {
        // Precision code 1 is reserved in the x87 encoding, hence "?".
        static const char* const kPrecision[] = {"24", "?", "53", "64"};
        static const char* const kRounding[] = {"to nearest", "down", "up", "toward zero"};
        std::string words;
        const unsigned pb = (before.x87 >> 8) & 3;
        const unsigned pa = (after.x87 >> 8) & 3;
        if (pb != pa) {
            words += std::string("precision ") + kPrecision[pb] + " -> " + kPrecision[pa] + " bits";
        }
        const unsigned rb = (before.x87 >> 10) & 3;
        const unsigned ra = (after.x87 >> 10) & 3;
        if (rb != ra) {
            words += std::string(words.empty() ? "" : ", ") + "rounding " + kRounding[rb] + " -> " +
                     kRounding[ra];
        }
        if ((before.x87 & 0x3F) != (after.x87 & 0x3F)) {
            // Compared as numbers: a set bit masks an exception, so a lower value after means
            // fewer masks; a mix of set and cleared bits is judged by the value alone.
            words += std::string(words.empty() ? "" : ", ") +
                     ((after.x87 & 0x3F) < (before.x87 & 0x3F) ? "exceptions unmasked"
                                                               : "exceptions masked");
        }
        // 0x027F to 0x037F changes only bits 8-9, from 2 to 3, so words reads "precision 53 -> 64
        // bits".
        parts.push_back("x87 " + words + " (control word " + Hex4(before.x87) + " -> " +
                        Hex4(after.x87) + ")");
    }
    // MXCSR: DAZ bit 6, masks 7-12, rounding 13-14, flush-to-zero 15. The
    // sticky flags (bits 0-5) are status, not control.
    const std::uint32_t mxMask = 0xFFC0;
    if ((before.mxcsr & mxMask) != (after.mxcsr & mxMask)) {
        std::string words;
        auto flag = [&](std::uint32_t bit, const char* name) {
            if ((before.mxcsr & bit) != (after.mxcsr & bit)) {
                words += std::string(words.empty() ? "" : ", ") + name +
                         ((after.mxcsr & bit) ? " on" : " off");
            }
        };
        flag(0x8000, "flush-to-zero");
        flag(0x0040, "denormals-are-zero");
        if (((before.mxcsr >> 13) & 3) != ((after.mxcsr >> 13) & 3)) {
            words += std::string(words.empty() ? "" : ", ") + "rounding changed";
        }
        // 0x1F80 is bits 7-12, the exception masks, judged as one number as for the x87.
        if ((before.mxcsr & 0x1F80) != (after.mxcsr & 0x1F80)) {
            words += std::string(words.empty() ? "" : ", ") +
                     ((after.mxcsr & 0x1F80) < (before.mxcsr & 0x1F80) ? "exceptions unmasked"
                                                                       : "exceptions masked");
        }
        parts.push_back("MXCSR " + words + " (" + Hex4(before.mxcsr) + " -> " + Hex4(after.mxcsr) +
                        ")");
    }
    // Only a deeper stack after is reported; one that shrank adds nothing.
    if (after.x87Depth > before.x87Depth) {
        parts.push_back("x87 register stack holding " + std::to_string(after.x87Depth) +
                        (after.x87Depth == 1 ? " value" : " values") + " (it must be empty)");
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}
