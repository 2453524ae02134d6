#include "checker/Analysis.h"

#include <algorithm>

#include "contract/DriverText.h"
#include "helpers/Error.h"
#include "helpers/Numbers.h"
#include "helpers/Text.h"

namespace {

constexpr std::size_t kShownBytes = 60;

std::string Quoted(std::string_view text) {
    if (text.size() > kShownBytes) {
        return "'" + std::string(text.substr(0, kShownBytes)) + "...'";
    }
    return "'" + std::string(text) + "'";
}

bool KnownLetter(char c) {
    return c == 'X' || c == 'E' || c == 'L' || c == 'H' || c == 'F' || c == 'O';
}

std::string Hex4(unsigned value) {
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4) {
        text[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
    }
    return text;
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

std::string DescribeFloatingPointChange(FloatingPointControl before, FloatingPointControl after) {
    std::vector<std::string> parts;
    // x87 control word: exception masks bits 0-5, precision 8-9, rounding 10-11.
    const unsigned x87Mask = 0x0F3F;
    if ((before.x87 & x87Mask) != (after.x87 & x87Mask)) {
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
            words += std::string(words.empty() ? "" : ", ") +
                     ((after.x87 & 0x3F) < (before.x87 & 0x3F) ? "exceptions unmasked"
                                                               : "exceptions masked");
        }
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
        if ((before.mxcsr & 0x1F80) != (after.mxcsr & 0x1F80)) {
            words += std::string(words.empty() ? "" : ", ") +
                     ((after.mxcsr & 0x1F80) < (before.mxcsr & 0x1F80) ? "exceptions unmasked"
                                                                       : "exceptions masked");
        }
        parts.push_back("MXCSR " + words + " (" + Hex4(before.mxcsr) + " -> " + Hex4(after.mxcsr) +
                        ")");
    }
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

Growth JudgeGrowth(const std::vector<int>& cycles, const std::vector<double>& samples,
                   double threshold) {
    Growth growth;
    const std::size_t n = std::min(cycles.size(), samples.size());
    if (n < 8) {
        return growth;
    }
    const std::size_t start = n / 4;
    const std::size_t part = (n - start) / 3;
    auto median = [&](std::size_t from, std::size_t count) {
        std::vector<double> values(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(from + count));
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double m1 = median(start, part);
    const double m2 = median(start + part, part);
    const double m3 = median(start + 2 * part, n - start - 2 * part);
    const int span = cycles[n - 1] - cycles[start];
    growth.judged = true;
    growth.perCycle = span > 0 ? (samples[n - 1] - samples[start]) / span : 0;
    growth.keepsGrowing = m1 < m2 && m2 < m3 && growth.perCycle >= threshold;
    return growth;
}

namespace {

std::string Milliseconds(double ms) {
    return GroupedNumber(static_cast<long long>(ms + 0.5)) + " ms";
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return GroupedNumber(static_cast<long long>(n)) + " " + (n == 1 ? one : many);
}

} // namespace

Judgement JudgeRelease(const ReleaseObservation& seen) {
    Judgement j;
    using Free = ReleaseObservation::Free;
    if (seen.free == Free::Faulted) {
        j.verdict = Verdict::Fail;
        j.reason = "PelvarFree: " + seen.freeText +
                   "; the console then keeps the library loaded until it ends";
        return j;
    }
    if (seen.free == Free::NotCalled) {
        // It ended or hung an earlier child: never a pass.
        j.verdict = Verdict::Fail;
        j.reason = "PelvarFree " + seen.freeText;
        return j;
    }
    for (const std::string& t : seen.driverThreads) {
        j.observed.push_back(t);
    }
    if (!seen.driverThreads.empty()) {
        const std::size_t n = seen.driverThreads.size();
        j.verdict = Verdict::Fail;
        j.reason = Count(n, "thread", "threads") + " running the driver's code " +
                   (n == 1 ? "is" : "are") + " still alive " + Milliseconds(seen.graceMs) +
                   " after PelvarFree returned: unloading the library would crash the console "
                   "(not unloaded here)";
        return j;
    }
    if (!seen.lateTimer.empty()) {
        j.verdict = Verdict::Fail;
        j.reason = seen.lateTimer +
                   ": after the unload it would run freed code and crash the console (not "
                   "unloaded here)";
        return j;
    }
    for (const std::string& t : seen.foreignThreads) {
        j.observed.push_back(t);
    }
    for (const std::string& t : seen.systemThreads) {
        j.observed.push_back(t);
    }
    std::string head = seen.free == Free::Missing
                           ? "PelvarFree is missing; "
                           : "PelvarFree returned in " + Milliseconds(seen.freeMs) +
                                 " and left no thread in the driver's code; ";
    if (!seen.unloadTried) {
        j.reason = head;
        return j;
    }
    if (!seen.unloaded) {
        j.verdict = Verdict::Warn;
        j.reason = head + "the library is still loaded after FreeLibrary (it holds a reference "
                          "to itself, so a restart does not reload it)";
        return j;
    }
    j.reason = head + "unloaded in " + Milliseconds(seen.unloadMs) + ", and the process ran " +
               Milliseconds(seen.watchMs) + " after it";
    if (!seen.foreignThreads.empty()) {
        j.verdict = Verdict::Warn;
        j.reason += "; " + Count(seen.foreignThreads.size(), "thread", "threads") +
                    " started while it was loaded still " +
                    (seen.foreignThreads.size() == 1 ? "runs" : "run") +
                    " outside the system's modules: " + seen.foreignThreads.front();
    } else if (!seen.systemThreads.empty()) {
        j.reason += "; " + Count(seen.systemThreads.size(), "thread", "threads") +
                    " the system started on its behalf still " +
                    (seen.systemThreads.size() == 1 ? "runs" : "run") + ", none in its code";
    }
    return j;
}
