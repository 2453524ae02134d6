/*
 * Turns one child's protocol lines into a ChildReport and keeps the Attribution in step with them,
 * so that a death or hang can be blamed on a check and an export. Take decodes each line, resets
 * the silence allowance, then dispatches on the message kind: begin, call, ret, step and exc feed
 * the attribution and the short history, while result, obs, text and fact fill the report.
 * Deadline tells the launcher when silence becomes a hang, and Ended or Hung, called once the
 * child is gone or silent, ask the attribution for the Death.
 */
#include "checker/core/ChildMessages.h"

#include <cstdlib>

#include "checker/core/Protocol.h"
#include "contract/DriverText.h"
#include "helpers/ExceptionName.h"

namespace {

// Lines kept for the report of a death: what the child did last.
constexpr std::size_t kHistoryLines = 40;

// ERROR counts as a failure (Take flags it separately as a checker error); any word not listed, an
// empty one included, reads as Skip.
Verdict ReadVerdict(const std::string& word) {
    return word == "PASS"    ? Verdict::Pass
           : word == "WARN"  ? Verdict::Warn
           : word == "FAIL"  ? Verdict::Fail
           : word == "ERROR" ? Verdict::Fail
                             : Verdict::Skip;
}

} // namespace

// Until the child's first line its silence is measured against startUpMs; the first line Take
// reads replaces that with timeoutMs.
ChildMessages::ChildMessages(unsigned timeoutMs, double startUpMs, double nowMs)
    : timeoutMs_(timeoutMs), lastLine_(nowMs), allowance_(startUpMs), checkStart_(nowMs) {}

// Keeps only the last kHistoryLines lines, dropping the oldest one at a time.
void ChildMessages::Remember(std::string line) {
    report_.history.push_back(std::move(line));
    if (report_.history.size() > kHistoryLines) {
        report_.history.erase(report_.history.begin());
    }
}

void ChildMessages::Take(std::string_view line, double nowMs) {
    const std::vector<std::string> f = DecodeMessage(line);
    if (f.empty()) {
        return;
    }
    const std::string& kind = f[0];
    auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    // Any line, whatever its kind, proves the child is alive, so the silence clock and allowance
    // restart here.
    lastLine_ = nowMs;
    allowance_ = timeoutMs_;
    if (kind == kMsgBegin) {
        attribution_.Begin(field(1));
        report_.begun.push_back(field(1));
        // History is cleared per check, so a death report shows only what the failing check did.
        report_.history.clear();
        checkStart_ = nowMs;
    } else if (kind == kMsgCall) {
        attribution_.Call(field(1));
        openSince_ = nowMs;
        Remember(field(1) + "(" + field(2) + ") called");
    } else if (kind == kMsgRet) {
        // Microseconds round to the nearest millisecond: 1499 gives (1499+500)/1000 = 1, 1500
        // gives 2. This is recorded before Return, which clears the open call's name.
        const long long micros = std::atoll(field(2).c_str());
        Remember(attribution_.OpenCall() + " came back after " +
                 GroupedNumber((micros + 500) / 1000) + " ms");
        attribution_.Return();
    } else if (kind == kMsgStep) {
        attribution_.Step(field(1));
    } else if (kind == kMsgWait) {
        // The allowance grows by the announced wait: with a 10000 ms timeout, "wait 5000" allows
        // 15000 ms of silence after this line.
        allowance_ = timeoutMs_ + std::atof(field(1).c_str());
    } else if (kind == kMsgException) {
        const auto code = static_cast<std::uint32_t>(std::strtoul(field(1).c_str(), nullptr, 16));
        if (IsLanguageException(code)) {
            return;
        }
        // A thread field of "checker" means the checker's own thread and maps to 0, as Attribution
        // expects; otherwise the decimal id in field 5 is used.
        const std::uint32_t thread =
            field(3) == "checker"
                ? 0
                : static_cast<std::uint32_t>(std::strtoul(field(5).c_str(), nullptr, 10));
        attribution_.Exception(code, field(2), field(4), thread, field(6));
        const std::string name = ExceptionName(code);
        Remember("exception " + Hex32(code) + (name.empty() ? "" : " " + name) + " at address " +
                 field(2) + (field(4).empty() ? "" : " in " + field(4)) +
                 (thread == 0 ? "" : " on thread " + std::to_string(thread)));
    } else if (kind == kMsgResult) {
        // operator[] creates the entry or updates one an obs line already made; the duration
        // counts from this check's begin line.
        CheckResult& result = report_.results[field(1)];
        result.name = field(1);
        result.verdict = ReadVerdict(field(2));
        result.checkerError = field(2) == "ERROR";
        result.reason = field(3);
        result.seconds = (nowMs - checkStart_) / 1000.0;
        report_.finished.push_back(field(1));
        // Attribution marks the check finished so a later death is reported as coming after its
        // result.
        attribution_.Result(field(1));
    } else if (kind == kMsgObserved) {
        report_.results[field(1)].observed.push_back(field(2));
    } else if (kind == kMsgText) {
        report_.texts.emplace_back(field(1), field(2));
    } else if (kind == kMsgFact) {
        report_.facts[field(1)] = field(2);
    } else if (kind == kMsgDone) {
        report_.done = true;
    }
}

double ChildMessages::Deadline() const {
    // Inside an open driver call only timeoutMs counts from the call's start; a wait allowance
    // applies only between calls.
    return attribution_.InCall() ? openSince_ + timeoutMs_ : lastLine_ + allowance_;
}

void ChildMessages::Ended(std::uint32_t exitCode) {
    report_.death = attribution_.Ended(exitCode);
}

void ChildMessages::Hung() {
    // The silence passed is the allowance that ran out, not a separately measured interval.
    report_.death = attribution_.Hung(timeoutMs_, static_cast<long long>(allowance_));
}
