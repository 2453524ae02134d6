/*
 * Turns a run's check results into a text report, a JUnit XML file and an exit code. FormatReport
 * joins FormatReportHead, one FormatCheckLine per result and FormatReportTail, and each of these
 * can also be called alone. FormatJUnit writes the same results as test cases. CountVerdicts feeds
 * the summary line, the JUnit tallies and the exit code; it counts a check with checkerError only
 * as an error, whatever its verdict. Every piece of text from a run or a check passes through
 * OneLine first, so none of it adds a line break.
 */
#include "contract/Report.h"

#include "contract/Xml.h"

#include <cmath>
#include <string_view>

namespace {

constexpr std::size_t kNameColumn = 22;

// Text for one line: a line break or another control character would split
// a check line or blur where one ends, and build logs grep these lines.
// Malformed UTF-8 becomes U+FFFD so that the report stays readable UTF-8.
std::string OneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Step step = NextUtf8(text);
        text.remove_prefix(step.length);
        const char32_t c = step.codePoint;
        // C0 controls, DEL, C1 controls and the Unicode line and paragraph separators each become
        // one space. This includes tab and newline, so "a\nb" becomes "a b".
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            out += ' ';
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

// Seconds with a full stop whatever the locale: from whole units, never
// through the C library's number formatting.
std::string FixedSeconds(double seconds, int decimals) {
    // decimals is 1 or 3 here: 1 scales by 10 and any other value by 1000. For 1.25 s at one
    // decimal, 12.5 rounds to 13 and gives "1.3". For 0.0042 s at three decimals, 4.2 rounds to 4
    // and is padded to "0.004".
    const long long scale = decimals == 1 ? 10 : 1000;
    double scaled = seconds * static_cast<double>(scale);
    if (!(scaled > 0)) { // negative or NaN: a clock that went wrong
        scaled = 0;
    } else if (scaled > 1e15) {
        scaled = 1e15;
    }
    const long long units = std::llround(scaled);
    std::string fraction = std::to_string(units % scale);
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    return std::to_string(units / scale) + "." + fraction;
}

struct Counts {
    std::size_t passed = 0, warnings = 0, failed = 0, skipped = 0, errors = 0, notSeen = 0;
};

// A check with checkerError is counted only among the errors, never under its verdict.
Counts CountVerdicts(const std::vector<CheckResult>& results) {
    Counts counts;
    for (const CheckResult& result : results) {
        if (result.checkerError) {
            ++counts.errors;
            continue;
        }
        switch (result.verdict) {
        case Verdict::Pass:
            ++counts.passed;
            break;
        case Verdict::Warn:
            ++counts.warnings;
            break;
        case Verdict::Fail:
            ++counts.failed;
            break;
        case Verdict::Skip:
            ++counts.skipped;
            break;
        case Verdict::NotSeen:
            ++counts.notSeen;
            break;
        }
    }
    return counts;
}

// For example "3 passed, 1 warning, 0 failed, 0 skipped in 2.5 s: " followed by run.keeps.
// run.breaks replaces run.keeps once any check fails. The not-seen count and DrvCheck's own
// failure count appear only when they are nonzero.
std::string SummaryLine(const RunSummary& run, const std::vector<CheckResult>& results) {
    const Counts counts = CountVerdicts(results);
    return std::to_string(counts.passed) + " passed, " + std::to_string(counts.warnings) +
           (counts.warnings == 1 ? " warning, " : " warnings, ") + std::to_string(counts.failed) +
           " failed, " + std::to_string(counts.skipped) + " skipped" +
           (counts.notSeen > 0 ? ", " + std::to_string(counts.notSeen) + " not seen" : "") +
           " in " + FixedSeconds(run.seconds, 1) +
           " s: " + OneLine(counts.failed == 0 ? run.keeps : run.breaks) +
           (counts.errors == 0 ? ""
                               : "; DrvCheck itself failed in " + std::to_string(counts.errors) +
                                     (counts.errors == 1 ? " check" : " checks"));
}

std::string CheckLine(const CheckResult& result, std::size_t verdictColumn) {
    std::string name = OneLine(result.name);
    // Names shorter than 22 bytes are padded so that the reasons line up. A longer name is kept
    // whole and pushes its reason to the right. Padding counts bytes, not characters.
    if (name.size() < kNameColumn) {
        name.resize(kNameColumn, ' ');
    }
    std::string verdict = VerdictWord(result.verdict);
    if (verdict.size() < verdictColumn) {
        verdict.resize(verdictColumn, ' ');
    }
    return verdict + "  " + name + " " + OneLine(result.reason);
}

// What a path names after its last folder; both separators, since the
// report may be written on either system.
std::string_view FileName(std::string_view path) {
    // The colon also strips a drive letter: "C:drv.dll" gives "drv.dll".
    const std::size_t slash = path.find_last_of("\\/:");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// text, when given, is the first line, and each line follows it after a line break. With an empty
// text, the first line gets no break before it.
std::string JoinedLines(const std::vector<std::string>& lines, std::string text = {}) {
    for (const std::string& line : lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += OneLine(line);
    }
    return text;
}

// OneLine runs before XmlAttribute, so the quoted value never carries a line break.
std::string Attribute(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + XmlAttribute(OneLine(value)) + "\"";
}

// JUnit has no not-seen state, so NOT SEEN checks count as skipped. tests counts every result,
// checker errors included.
std::string Tally(const std::vector<CheckResult>& results, double seconds) {
    const Counts counts = CountVerdicts(results);
    return Attribute("tests", std::to_string(results.size())) +
           Attribute("failures", std::to_string(counts.failed)) +
           Attribute("errors", std::to_string(counts.errors)) +
           Attribute("skipped", std::to_string(counts.skipped + counts.notSeen)) +
           Attribute("time", FixedSeconds(seconds, 3));
}

} // namespace

const char* VerdictWord(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Warn:
        return "WARN";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::Skip:
        return "SKIP";
    case Verdict::NotSeen:
        return "NOT SEEN";
    }
    // Reached only with a value outside the enumeration.
    return "SKIP";
}

// The first line names the checker, the heading and the DLL. Each detail follows, indented by two
// spaces, and a blank line ends the head.
std::string FormatReportHead(const RunSummary& run) {
    std::string out =
        OneLine(run.checker) + " " + OneLine(run.heading) + " " + OneLine(run.dllPath) + "\n";
    for (const std::string& line : run.details) {
        out += "  " + OneLine(line) + "\n";
    }
    return out + "\n";
}

std::string FormatCheckLine(const CheckResult& result, std::size_t verdictColumn) {
    return CheckLine(result, verdictColumn) + "\n";
}

std::string FormatReportTail(const RunSummary& run, const std::vector<CheckResult>& results) {
    std::string out = "\n" + SummaryLine(run, results) + "\n";
    // All failures come first, then all warnings, each only when it has observed lines to show; a
    // check with any other verdict never appears here.
    for (const Verdict verdict : {Verdict::Fail, Verdict::Warn}) {
        for (const CheckResult& result : results) {
            if (result.verdict != verdict || result.observed.empty()) {
                continue;
            }
            out += "\n" + std::string(VerdictWord(verdict)) + " " + OneLine(result.name) + ": " +
                   OneLine(result.reason) + "\n";
            for (const std::string& line : result.observed) {
                out += "  " + OneLine(line) + "\n";
            }
        }
    }
    // The texts the driver returned come last, each quoted, under textsHeading.
    if (!run.driverTexts.empty()) {
        out += "\n" + OneLine(run.textsHeading) + "\n";
        for (const auto& [source, text] : run.driverTexts) {
            out += "  " + OneLine(source) + ": \"" + OneLine(text) + "\"\n";
        }
    }
    return out;
}

std::string FormatReport(const RunSummary& run, const std::vector<CheckResult>& results) {
    std::string out = FormatReportHead(run);
    // NOT SEEN is wider than the other verdicts: only a report that has one
    // widens its column.
    const std::size_t verdictColumn = CountVerdicts(results).notSeen > 0 ? 8 : 4;
    for (const CheckResult& result : results) {
        out += FormatCheckLine(result, verdictColumn);
    }
    return out + FormatReportTail(run, results);
}

std::string FormatJUnit(const RunSummary& run, const std::vector<CheckResult>& results) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The testsuites element and its single testsuite carry the same tally.
    out += "<testsuites" + Attribute("name", run.suite) + Tally(results, run.seconds) + ">\n";
    // The suite is named after the DLL's file name; the full path goes into the pathProperty
    // property below.
    out += "  <testsuite" + Attribute("name", FileName(run.dllPath)) + Tally(results, run.seconds) +
           ">\n";
    out += "    <properties>\n";
    out += "      <property" + Attribute("name", run.pathProperty) +
           Attribute("value", run.dllPath) + "/>\n";
    out +=
        "      <property" + Attribute("name", "checker") + Attribute("value", run.checker) + "/>\n";
    for (const auto& [name, value] : run.properties) {
        out += "      <property" + Attribute("name", name) + Attribute("value", value) + "/>\n";
    }
    out += "    </properties>\n";
    for (const CheckResult& result : results) {
        out += "    <testcase" + Attribute("classname", run.suite) +
               Attribute("name", result.name) + Attribute("time", FixedSeconds(result.seconds, 3)) +
               ">\n";
        if (result.verdict == Verdict::Warn) {
            // A build server shows a passed case with a warning as passed:
            // the property keeps the warning where a report tool finds it.
            out += "      <properties><property" + Attribute("name", "verdict") +
                   Attribute("value", "WARN") + Attribute("reason", result.reason) +
                   "/></properties>\n";
        }
        // A checker error is routed to the Skip case, where it becomes an error element whatever
        // its verdict. A failure without observed lines becomes a self-closed failure element.
        switch (result.checkerError ? Verdict::Skip : result.verdict) {
        case Verdict::Fail:
            out +=
                "      <failure" + Attribute("message", result.reason) + Attribute("type", "FAIL");
            out += result.observed.empty()
                       ? "/>\n"
                       : ">" + XmlText(JoinedLines(result.observed)) + "</failure>\n";
            break;
        case Verdict::Skip:
        case Verdict::NotSeen:
            out += result.checkerError
                       ? "      <error" + Attribute("message", result.reason) +
                             Attribute("type", "DrvCheck") + "/>\n"
                       : "      <skipped" + Attribute("message", result.reason) + "/>\n";
            break;
        case Verdict::Pass:
        case Verdict::Warn:
            // Passed and warned cases get their verdict and reason as the first line of
            // system-out, such as "PASS: opened", followed by their observed lines.
            out += "      <system-out>" +
                   XmlText(JoinedLines(result.observed, std::string(VerdictWord(result.verdict)) +
                                                            ": " + OneLine(result.reason))) +
                   "</system-out>\n";
            break;
        }
        out += "    </testcase>\n";
    }
    // The driver texts go into one suite-level system-out, one line each.
    if (!run.driverTexts.empty()) {
        std::string texts;
        for (const auto& [source, text] : run.driverTexts) {
            texts += OneLine(source) + ": \"" + OneLine(text) + "\"\n";
        }
        out += "    <system-out>" + XmlText(texts) + "</system-out>\n";
    }
    out += "  </testsuite>\n";
    out += "</testsuites>\n";
    return out;
}

int ExitCodeFor(const std::vector<CheckResult>& results) {
    // Exit code 3 for any checker error takes precedence over 1 for a failure. Warnings, skips and
    // not-seen checks still exit with 0.
    for (const CheckResult& result : results) {
        if (result.checkerError) {
            return 3;
        }
    }
    return CountVerdicts(results).failed > 0 ? 1 : 0;
}
