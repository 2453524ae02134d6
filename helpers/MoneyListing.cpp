/*
 * Turns the driver's money report into display lines: sections at ';', entries at ',', fields at
 * ':'. Each value is read with the locale's separator, divided by a hundred and formatted, and
 * each level letter becomes its word. A value that fails to read or convert stops the listing,
 * which keeps the lines already built and sets error.
 */
#include "helpers/MoneyListing.h"

#include "helpers/Error.h"
#include "helpers/Numbers.h"

#include <utility>

namespace {

std::string_view LevelWord(std::string_view letter, const LevelWords& words) {
    if (letter.size() != 1) {
        // Anything but a single character, including an empty level field, is shown as it stands.
        return letter;
    }
    switch (letter[0]) {
    case 'X':
        return words.fel;
    case 'E':
        return words.tom;
    case 'L':
        return words.lag;
    case 'H':
        return words.hog;
    case 'F':
        return words.full;
    case 'O':
        return words.ok;
    default:
        return letter;
    }
}

// Field 1 and 2 of an entry split at ':'; a third field and beyond are ignored.
void SplitEntry(std::string_view entry, std::string_view& value, std::string_view& rest) {
    const std::size_t colon = entry.find(':');
    value = entry.substr(0, colon);
    if (colon == std::string_view::npos) {
        rest = {};
        return;
    }
    rest = entry.substr(colon + 1);
    // rest stops at a second colon, so "500:L3:x" gives value "500" and rest "L3".
    rest = rest.substr(0, rest.find(':'));
}

} // namespace

MoneyListing MoneyReportToLines(std::string_view report, char decimalSeparator,
                                const LevelWords& words) {
    MoneyListing listing;
    std::string_view remaining = report;
    for (int section = 1; section <= 2; ++section) {
        const std::size_t sectionEnd = remaining.find(';');
        std::string_view entries = remaining.substr(0, sectionEnd);
        // With no ';', the second pass sees an empty section and adds nothing.
        remaining = sectionEnd == std::string_view::npos ? std::string_view{}
                                                         : remaining.substr(sectionEnd + 1);
        // Only entries that a comma ends are listed; text after the last comma is not.
        for (std::size_t comma = entries.find(','); comma != std::string_view::npos;
             comma = entries.find(',')) {
            std::string_view valueText;
            std::string_view rest;
            SplitEntry(entries.substr(0, comma), valueText, rest);
            entries.remove_prefix(comma + 1);

            double value = 0;
            try {
                // The report gives hundredths: "1250" reads as 1250 and becomes 12.5.
                value = HundredthsToDouble(ReadNumber(valueText, decimalSeparator));
            } catch (const Error& error) {
                listing.error = error.what();
                return listing;
            }
            const std::string_view letter = rest.substr(0, 1);
            // The count is whatever follows the letter: "L12" gives letter "L" and count "12"; an
            // empty rest leaves both empty.
            const std::string_view count = rest.substr(letter.size());
            std::string line = FormatGeneral(value, decimalSeparator);
            // Only second-section values carry "kr": entry "1250:L12," there gives "12.5kr 12st "
            // plus the word for L, assuming '.' as the separator.
            line += section == 1 ? " " : "kr ";
            line += count;
            line += "st ";
            line += LevelWord(letter, words);
            listing.lines.push_back(std::move(line));
        }
    }
    return listing;
}
