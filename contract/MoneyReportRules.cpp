/*
 * Judges a money report the way the console reads it, and gathers what a checker reports about it.
 * The listing comes whole from MoneyReportToLines. This code then walks the first two semicolon
 * sections entry by entry, parses each value as the console would, and notes level letters that
 * the console would not show as a word. The first unreadable value ends the walk with a failure,
 * and entries keeps the count read before it. Warnings that go through warn stop at kMaxFindings;
 * any beyond that are only counted.
 */
#include "contract/MoneyReportRules.h"

#include "helpers/Error.h"
#include "helpers/Numbers.h"
#include "helpers/Text.h"

namespace {

constexpr std::size_t kShownBytes = 60;

// Long text is cut to its first kShownBytes bytes, with the ellipsis inside the quotes, so one
// huge field cannot swamp a message.
std::string Quoted(std::string_view text) {
    if (text.size() > kShownBytes) {
        return "'" + std::string(text.substr(0, kShownBytes)) + "...'";
    }
    return "'" + std::string(text) + "'";
}

bool KnownLetter(char c) {
    return c == 'X' || c == 'E' || c == 'L' || c == 'H' || c == 'F' || c == 'O';
}

} // namespace

MoneyReportFindings AnalyseMoneyReport(std::string_view report, char decimalSeparator,
                                       const LevelWords& words) {
    MoneyReportFindings findings;
    if (report.empty()) {
        findings.warnings.push_back("the report is empty: the console lists nothing");
        return findings;
    }
    const MoneyListing listing = MoneyReportToLines(report, decimalSeparator, words);
    findings.lines = listing.lines;

    const std::int64_t separators = CountChar(";", report);
    // Fewer than two semicolons means at most two sections. In "1:X;2:E;junk" the text after the
    // second semicolon is 'junk'. It is pushed directly rather than through warn, since nothing
    // comes before it.
    if (separators >= 2) {
        const std::size_t second = report.find(';', report.find(';') + 1);
        const std::string_view rest = report.substr(second + 1);
        if (!rest.empty()) {
            findings.warnings.push_back("a third section " + Quoted(rest) +
                                        " follows: the console reads only two");
        }
    }
    auto warn = [&findings](std::string text) {
        if (findings.warnings.size() < kMaxFindings) {
            findings.warnings.push_back(std::move(text));
        } else {
            ++findings.moreWarnings;
        }
    };
    for (int section = 1; section <= 2; ++section) {
        const std::string text = GetField(report, section, ';');
        // Only entries closed by a comma are read. In "100:X,5:Q,tail" the last comma comes just
        // before 'tail', which is warned about, and the entries are '100:X' and '5:Q'.
        const std::size_t lastComma = text.rfind(',');
        const std::string_view after = lastComma == std::string::npos
                                           ? std::string_view(text)
                                           : std::string_view(text).substr(lastComma + 1);
        if (!after.empty()) {
            warn("section " + std::to_string(section) + " ends with " + Quoted(after) +
                 " after its last comma: the console does not read it");
        }
        // The entries followed by a comma, as GetField gives them, in one pass.
        std::size_t at = 0;
        // at moves past each comma. Once it passes lastComma, here after '5:Q,', the loop ends, so
        // find never returns npos inside it. k numbers the entries from 1 for the messages.
        for (long long k = 1; lastComma != std::string::npos && at <= lastComma; ++k) {
            const std::size_t comma = text.find(',', at);
            const std::string entry = text.substr(at, comma - at);
            at = comma + 1;
            const std::string value = GetField(entry, 1, ':');
            const std::string rest = GetField(entry, 2, ':');
            auto where = [&] {
                return "entry " + std::to_string(k) + " of section " + std::to_string(section) +
                       " " + Quoted(entry);
            };
            // The value is parsed only to learn whether the console could read it; the number
            // itself is dropped.
            try {
                (void)HundredthsToDouble(ReadNumber(value, decimalSeparator));
            } catch (const Error& e) {
                // The console's message names the whole value; a huge one is cut.
                const std::string message =
                    value.size() > kShownBytes && e.what() == InvalidNumberMessage(value)
                        ? InvalidNumberMessage(value.substr(0, kShownBytes) + "...")
                        : std::string(e.what());
                findings.failure =
                    message + " in " + where() + ": the console stops the listing there";
                return findings;
            }
            ++findings.entries;
            // An entry '100' without a colon has an empty rest. Only the first byte after the
            // colon is judged, so '5:Qx' warns about 'Q'.
            if (rest.empty()) {
                warn(where() + " has no level letter: the console shows no word");
            } else if (!KnownLetter(rest[0])) {
                warn(where() + " has the unknown level letter " + Quoted(rest.substr(0, 1)) +
                     ": the console shows it unchanged");
            }
        }
    }
    return findings;
}
