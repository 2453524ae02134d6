#pragma once
// Portable: no Windows header may be included here.
// The checker's results and the two forms they are written in: the text a
// person reads (and mails to the driver's vendor) and JUnit XML for build
// servers. Every text here is UTF-8; texts that came from the driver have
// been made printable (DriverText.h) before they get here.
#include <string>
#include <utility>
#include <vector>

// NotSeen: DrvSpy's verdict for a check whose kind of event the trace does
// not hold (no money report in it); DrvCheck never gives it.
enum class Verdict { Pass, Warn, Fail, Skip, NotSeen };

// "PASS", "WARN", "FAIL", "SKIP", "NOT SEEN".
const char* VerdictWord(Verdict verdict);

struct CheckResult {
    std::string name; // "load", "exports", "callback-registration" ...
    Verdict verdict = Verdict::Skip;
    std::string reason; // one line, with the figures
    // What was observed, one line each (printed for FAIL and WARN).
    std::vector<std::string> observed;
    double seconds = 0; // time the check took
    // The checker itself failed in this check: not the driver's fault. Set
    // with verdict Fail; JUnit shows it as an <error>.
    bool checkerError = false;
};

struct RunSummary {
    std::string checker; // "DrvCheck 1.0.0 (64-bit)"
    std::string dllPath;
    // Texts the driver returned, shown whatever the verdicts: (where it came
    // from, the text), e.g. ("PelvarGetOverallStatus after PelvarLogin", "Inloggad").
    std::vector<std::pair<std::string, std::string>> driverTexts;
    double seconds = 0; // the whole run
    // Lines under the heading, e.g. the DLL's size and hash, each shown
    // indented by two blanks; and the same facts as JUnit properties.
    std::vector<std::string> details{};
    std::vector<std::pair<std::string, std::string>> properties{};
    // What the report says of itself; DrvSpy reads a trace instead of
    // checking a DLL, and both sides of the contract can break it.
    std::string suite = "DrvCheck"; // JUnit's testsuites name and classname
    std::string heading = "checking";
    std::string keeps = "the driver keeps the contract";
    std::string breaks = "the driver breaks the contract";
    std::string textsHeading = "Texts from the driver";
    // The JUnit property that names dllPath: DrvSpy's is a trace's path.
    std::string pathProperty = "driver";
};

// The report for stdout, lines ended with '\n':
// - a heading line naming the checker and the DLL, then a blank line;
// - one line per check: verdict word, the name padded to one column, reason
//   (the verdict words padded to one column too when NOT SEEN is among them);
// - a blank line and the summary line ("9 passed, 1 warning, 1 failed,
//   0 skipped in 3.2 s: the driver breaks the contract", with ", 2 not seen"
//   after the skipped when there are any);
// - for each FAIL and then each WARN with observations, a block headed
//   "FAIL commands: <reason>" with the observed lines indented by two blanks;
// - the driver's texts, when there are any.
std::string FormatReport(const RunSummary& run, const std::vector<CheckResult>& results);
// The same report in the three parts a run prints as it goes: the heading
// with its details and the blank line, each check's line, and the rest.
std::string FormatReportHead(const RunSummary& run);
// verdictColumn: 8 when the report holds a NOT SEEN row, else 4.
std::string FormatCheckLine(const CheckResult& result, std::size_t verdictColumn = 4);
std::string FormatReportTail(const RunSummary& run, const std::vector<CheckResult>& results);

// The same results as JUnit XML (one testsuite, one testcase per check;
// FAIL as <failure>, SKIP and NOT SEEN as <skipped>, WARN and PASS with their reason and
// observations in <system-out>), well-formed whatever the texts hold.
std::string FormatJUnit(const RunSummary& run, const std::vector<CheckResult>& results);

// 3 when the checker itself failed in a check, else 1 when any check
// failed, else 0 (warnings and skips allowed).
int ExitCodeFor(const std::vector<CheckResult>& results);
