#pragma once
// Portable: no Windows header may be included here.
// The parent's reading of one child's messages: the results and what the
// report shows beside them, the last lines before a death, and from when on
// the child's silence is a hang. The launcher feeds it lines and the clock;
// it decides nothing about processes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checker/core/Attribution.h"
#include "contract/Report.h"

// What one child said and how it ended.
struct ChildReport {
    std::map<std::string, CheckResult> results;
    std::map<std::string, std::string> facts;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::string> begun;
    std::vector<std::string> finished; // checks that sent their result
    bool done = false;
    // Set when the child died or hung before it was done.
    std::optional<Death> death;
    std::vector<std::string> history;
};

class ChildMessages {
public:
    // timeoutMs: how long one driver call may take; startUpMs: how long the
    // child may take to say anything at all; nowMs: its start.
    ChildMessages(unsigned timeoutMs, double startUpMs, double nowMs);

    // A line the child wrote (without its '\n'), read at nowMs.
    void Take(std::string_view line, double nowMs);
    // The moment from which the child's silence is a hang: timeoutMs into
    // an open call, otherwise the allowance after its last line.
    double Deadline() const;
    // It ended with exitCode before it said it was done.
    void Ended(std::uint32_t exitCode);
    // It said nothing until Deadline().
    void Hung();

    const ChildReport& Report() const { return report_; }
    ChildReport& Report() { return report_; }
    // When the check under way began.
    double CheckStartMs() const { return checkStart_; }

private:
    void Remember(std::string line);

    unsigned timeoutMs_;
    Attribution attribution_;
    ChildReport report_;
    double openSince_ = 0;
    double lastLine_;
    double allowance_;
    double checkStart_;
};
