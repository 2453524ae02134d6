/*
 * Checks MoneyReportToLines. It reads up to two ';'-separated sections of entries "amount:letter
 * count". Only entries followed by a comma are read, and the amount is in hundredths. Each entry
 * becomes a line of the amount in general format, "kr " in the second section, the count, "st" and
 * the level word. An unknown letter is shown as it is. A bad or overflowing amount stops the
 * listing, keeping earlier lines and recording the error text. A generated-report test compares it
 * with FieldLoopListing, a field-by-field reference.
 */
#include "helpers/MoneyListing.h"
#include "helpers/Error.h"
#include "helpers/Numbers.h"
#include "helpers/Text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Positional: fel, tom, lag, hog, full, ok, matched to the letters X, E, L, H, F and O in
// FieldLoopListing.
const LevelWords kWords{"Fel", "Tom", "L\xE5g", "H\xF6g", "Full", "OK"};

using Lines = std::vector<std::string>;

TEST(MoneyReportToLines, ListsTheEntriesOfBothSections) {
    struct Case {
        const char* report;
        char separator;
        Lines lines;
        std::optional<std::string> error;
    };
    // In "500:OK7," only the first character after ':' picks the word, so "K7" is the count. In
    // "1:2:X," the second ':' field is just "2", so the letter is "2" and the count is empty.
    const Case cases[] = {
        {"50:O12,100:L3,;2000:F40,", ',', {"0,5 12st OK", "1 3st L\xE5g", "20kr 40st Full"}, {}},
        {"", ',', {}, {}},
        {";;", ',', {}, {}},
        {"50:O12", ',', {}, {}},
        {"50:O1,60:O2", ',', {"0,5 1st OK"}, {}},
        {";100:X0,", ',', {"1kr 0st Fel"}, {}},
        {"50:O1;60:H2,", ',', {"0,6kr 2st H\xF6g"}, {}},
        {"10:O1,;20:O2,;30:O3,", ',', {"0,1 1st OK", "0,2kr 2st OK"}, {}},
        {"500:Z7,", ',', {"5 7st Z"}, {}},
        {"500:o7,", ',', {"5 7st o"}, {}},
        {"500:OK7,", ',', {"5 K7st OK"}, {}},
        {"500:,", ',', {"5 st "}, {}},
        {"500,", ',', {"5 st "}, {}},
        {"1:E,", ',', {"0,01 st Tom"}, {}},
        {"1:2:X,", ',', {"0,01 st 2"}, {}},
        {" -50 :O1,", ',', {"-0,5 1st OK"}, {}},
        {"1:O1,0.5:O2,0.001:O3,1E17:O4,",
         '.',
         {"0.01 1st OK", "0.005 2st OK", "1E-5 3st OK", "1E15 4st OK"},
         {}},
        {"50:O1,x:O2,60:O3,", ',', {"0,5 1st OK"}, "'x' is not a valid floating point value"},
        {"50:O1,;60:O2,1 0:O3,",
         ',',
         {"0,5 1st OK", "0,6kr 2st OK"},
         "'1 0' is not a valid floating point value"},
        {",", ',', {}, "'' is not a valid floating point value"},
        {"50:O1,1E4000:O1,", ',', {"0,5 1st OK"}, kOverflowMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        const MoneyListing listing = MoneyReportToLines(c.report, c.separator, kWords);
        EXPECT_EQ(listing.lines, c.lines);
        EXPECT_EQ(listing.error, c.error);
    }
}

// The listing as the field loop computes it, field by field from the start each time.
MoneyListing FieldLoopListing(std::string_view report, char separator) {
    MoneyListing listing;
    // Only sections one and two are read, so a third section, as in the "10:O1,;20:O2,;30:O3,"
    // row, is ignored.
    for (int section = 1; section <= 2; ++section) {
        const std::string entries = GetField(report, section, ';');
        // Counting commas means an entry with no trailing comma, such as "50:O12", is never
        // listed.
        const std::int64_t count = CountChar(",", entries);
        for (std::int64_t k = 1; k <= count; ++k) {
            const std::string entry = GetField(entries, k, ',');
            double value = 0;
            try {
                // ReadNumber rejects bad text and HundredthsToDouble rejects values beyond double.
                // Either error ends the listing with the lines already made.
                value = HundredthsToDouble(ReadNumber(GetField(entry, 1, ':'), separator));
            } catch (const Error& error) {
                listing.error = error.what();
                return listing;
            }
            const std::string rest = GetField(entry, 2, ':');
            // An entry without ':' gives an empty rest, so letter and word are empty, and the line
            // ends "st ".
            const std::string letter = rest.substr(0, 1);
            const std::string word = letter == "X"   ? kWords.fel
                                     : letter == "E" ? kWords.tom
                                     : letter == "L" ? kWords.lag
                                     : letter == "H" ? kWords.hog
                                     : letter == "F" ? kWords.full
                                     : letter == "O" ? kWords.ok
                                                     : letter;
            // For "50:O12," in section one, the value is 0.5, formatted "0,5", and the rest "O12"
            // gives count "12", so the line is "0,5 12st OK".
            listing.lines.push_back(FormatGeneral(value, separator) + (section == 1 ? " " : "kr ") +
                                    (rest.empty() ? "" : rest.substr(1)) + "st " + word);
        }
    }
    return listing;
}

TEST(MoneyReportToLines, GivesTheFieldLoopResultsOnGeneratedReports) {
    // The comma appears three times in the pool so entries end often, and "1E4000" and "x" bring
    // in both error kinds.
    const std::vector<std::string> pieces = {
        ",",    ",",  ",", ":",   ":", ";", "50", "1",  "0", "-7", " 12 ",   "2.5",
        "1E17", "O3", "L", "X12", "Z", "E", "F",  "H0", "",  "x",  "1E4000",
    };
    // A fixed seed makes every run generate the same 3000 reports.
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 3000; ++i) {
        std::string report;
        for (int n = length(random); n > 0; --n) {
            report += pieces[pick(random)];
        }
        // Three reports in four use '.', under which pieces such as "2.5" parse. With ',', the
        // same pieces are errors.
        const char separator = i % 4 == 0 ? ',' : '.';
        SCOPED_TRACE(report + " with '" + separator + "'");
        const MoneyListing expected = FieldLoopListing(report, separator);
        const MoneyListing listing = MoneyReportToLines(report, separator, kWords);
        // ASSERT stops at the first mismatch, so the trace names a single report.
        ASSERT_EQ(listing.lines, expected.lines);
        ASSERT_EQ(listing.error, expected.error);
    }
}

} // namespace
