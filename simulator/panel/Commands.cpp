#include "simulator/panel/Commands.h"

#include <windows.h>

#include <optional>
#include <variant>

#include "helpers/Ansi.h"
#include "helpers/ConsoleOutput.h"
#include "helpers/OwnedHandle.h"
#include "simulator/panel/SimClient.h"
#include "simulator/scenario/Protocol.h"
#include "simulator/scenario/Steps.h"

namespace {

struct Target {
    std::optional<DWORD> pid;
    std::vector<std::string> rest;
    bool ok = true;
};

// Takes --pid N out of args, wherever it stands.
Target SplitPid(const std::vector<std::string>& args) {
    Target target;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--pid") {
            target.rest.push_back(args[i]);
            continue;
        }
        unsigned long long pid = 0;
        const std::string word = i + 1 < args.size() ? args[++i] : "";
        bool digits = !word.empty() && word.size() <= 10;
        for (char c : word) {
            digits = digits && c >= '0' && c <= '9';
            pid = pid * 10 + static_cast<unsigned>(c - '0');
        }
        if (!digits || pid == 0 || pid > 0xFFFFFFFFull) {
            WriteStderr("CashSim: --pid needs a process id, not \"" + word + "\"\n");
            target.ok = false;
        }
        target.pid = static_cast<DWORD>(pid);
    }
    return target;
}

std::string Describe(const RunningSimulator& s) {
    return std::to_string(s.pid) + " " +
           (s.program.empty() ? std::string("(program unknown)") : WideToUtf8(s.program));
}

// The one simulator to talk to: the one asked for, else the only one running.
std::optional<DWORD> Choose(const Target& target) {
    if (target.pid) {
        return target.pid;
    }
    const std::vector<RunningSimulator> running = FindSimulators();
    if (running.size() == 1) {
        return running.front().pid;
    }
    if (running.empty()) {
        WriteStderr("CashSim: no simulator is running\n");
    } else {
        std::string list = "CashSim: more than one simulator is running; choose one with --pid:\n";
        for (const RunningSimulator& s : running) {
            list += "  " + Describe(s) + "\n";
        }
        WriteStderr(list);
    }
    return std::nullopt;
}

// The file, or at most one byte more than a scenario may have: enough for
// the reader to refuse it as too large without holding all of it.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    OwnedHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (text.size() <= sim::kMaxScenarioBytes &&
           ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

// What a failed reply says, as the result file says it: the detail after
// the step's own text, or the error's message.
std::string FailedDetail(const std::string& reply, const std::string& stepText) {
    const std::string failed = "error FAILED " + stepText;
    if (reply.rfind(failed, 0) == 0) {
        const std::string rest = reply.substr(failed.size());
        return rest.rfind(": ", 0) == 0 ? rest.substr(2) : rest;
    }
    return reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
}

// The chosen simulator's pipe, or nullopt once the reason is on stderr.
std::optional<SimClient> Connect(const Target& target) {
    const std::optional<DWORD> pid = Choose(target);
    if (!pid) {
        return std::nullopt;
    }
    SimClient client(*pid);
    if (!client.Connected()) {
        WriteStderr("CashSim: " +
                    (client.Trouble().empty()
                         ? "cannot reach the simulator in process " + std::to_string(*pid)
                         : client.Trouble()) +
                    "\n");
        return std::nullopt;
    }
    return client;
}

} // namespace

int SendCommand(const std::vector<std::string>& args) {
    const Target target = SplitPid(args);
    if (!target.ok) {
        return kCouldNotRun;
    }
    if (target.rest.empty()) {
        WriteStderr("usage: CashSim send [--pid N] STEP...   (e.g. CashSim send \"jam 2000\")\n");
        return kCouldNotRun;
    }
    // Checked before anything goes out: a line break would make one
    // argument two steps, and every reply after it another's.
    for (std::size_t i = 0; i < target.rest.size(); ++i) {
        if (!sim::IsOneLine(target.rest[i])) {
            WriteStderr("CashSim: step " + std::to_string(i + 1) +
                        " holds a line break or a zero byte; each step is one argument of one "
                        "line, nothing was sent\n");
            return kCouldNotRun;
        }
    }
    std::optional<SimClient> client = Connect(target);
    if (!client) {
        return kCouldNotRun;
    }
    int code = kAllOk;
    for (const std::string& step : target.rest) {
        const std::optional<std::string> reply = client->Ask(step);
        if (!reply) {
            WriteStderr("CashSim: the simulator went away or answered out of step\n");
            return kCouldNotRun;
        }
        WriteStdout(*reply + "\n");
        if (!sim::IsOkReply(*reply)) {
            code = kSomeFailed;
        }
    }
    return code;
}

int RunCommand(const std::vector<std::string>& args) {
    const Target target = SplitPid(args);
    if (!target.ok) {
        return kCouldNotRun;
    }
    if (target.rest.size() != 1) {
        WriteStderr("usage: CashSim run FILE [--pid N]\n");
        return kCouldNotRun;
    }
    const std::string& path = target.rest.front();
    const std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
        WriteStderr("CashSim: cannot read " + path + "\n");
        return kCouldNotRun;
    }
    // The whole file is read before any step goes out: a mistyped scenario
    // runs nothing.
    auto read = sim::ReadScenario(*text);
    if (const auto* error = std::get_if<sim::ScenarioError>(&read)) {
        WriteStderr(path + ":" + std::to_string(error->line) + ": " + error->message + "\n");
        return kCouldNotRun;
    }
    const auto& steps = std::get<std::vector<sim::NumberedStep>>(read);
    std::optional<SimClient> client = Connect(target);
    if (!client) {
        return kCouldNotRun;
    }
    int passed = 0;
    int failed = 0;
    // As in the simulator's own player: a check counts either way, any other
    // step that failed counts as failed, and a line says what it found.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const sim::NumberedStep& s = steps[i];
        const std::string text = sim::StepText(s.step);
        const std::optional<std::string> reply = client->Ask(text);
        if (!reply) {
            WriteStderr("CashSim: the simulator went away at line " + std::to_string(s.line) +
                        "\n");
            return kCouldNotRun;
        }
        const bool ok = sim::IsOkReply(*reply);
        if (sim::IsCheck(s.step) || !ok) {
            ++(ok ? passed : failed);
        }
        const std::string round = s.round.empty() ? "" : " (" + s.round + ")";
        if (ok) {
            WriteStdout(std::to_string(s.line) + " ok\n");
        } else {
            const std::string detail = FailedDetail(*reply, text);
            WriteStdout(std::to_string(s.line) + " FAILED" + (detail.empty() ? "" : " " + detail) +
                        round + "\n");
        }
        const bool await =
            s.step.kind == sim::StepKind::Await || s.step.kind == sim::StepKind::AwaitInserted;
        if (!ok && await) {
            // A failed await ends the scenario, and the checks after it
            // fail unrun.
            for (std::size_t j = i + 1; j < steps.size(); ++j) {
                if (sim::IsCheck(steps[j].step)) {
                    ++failed;
                    WriteStdout(std::to_string(steps[j].line) +
                                " FAILED not run: the scenario ended at line " +
                                std::to_string(s.line) +
                                (steps[j].round.empty() ? "" : " (" + steps[j].round + ")") + "\n");
                }
            }
            break;
        }
    }
    WriteStdout(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n");
    return failed > 0 ? kSomeFailed : kAllOk;
}
