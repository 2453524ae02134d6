#include "simulator/ScenarioPlayer.h"

#include <variant>

#include "helpers/Ansi.h"

namespace {

constexpr DWORD kMostScenarioBytes = 4 * 1024 * 1024;

bool ReadFileText(const std::wstring& path, std::string& text) {
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
        if (text.size() > kMostScenarioBytes) {
            return false;
        }
    }
    return true;
}

// The steps a scenario may play inside the host's first export call: they
// neither wait nor call the host back.
bool Immediate(const sim::Step& step) {
    return step.kind != sim::StepKind::Insert && step.kind != sim::StepKind::Wait &&
           step.kind != sim::StepKind::Await;
}

} // namespace

void ScenarioPlayer::Load(Machine& m) {
    {
        Hold hold(m.lock);
        freeCount_ = m.freeCount;
    }
    const Settings& settings = m.settings;
    if (!settings.result.empty()) {
        result_ = OwnedHandle(CreateFileW(settings.result.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    std::string text;
    if (!ReadFileText(settings.scenario, text)) {
        const std::string why = "cannot read " + WideToUtf8(settings.scenario);
        WriteLine("0 error " + why);
        Hold hold(m.lock);
        m.scenarioError = L"Scenario error: " + Utf8ToWide(why);
        failed_ = 1;
        Finish({});
        return;
    }
    auto read = sim::ReadScenario(text);
    if (const auto* error = std::get_if<sim::ScenarioError>(&read)) {
        WriteLine(std::to_string(error->line) + " error " + error->message);
        Hold hold(m.lock);
        m.scenarioError = L"Scenario error, line " + std::to_wstring(error->line) + L": " +
                          Utf8ToWide(error->message);
        // Nothing ran, and nothing may look as if it passed.
        failed_ = 1;
        Finish({});
        return;
    }
    steps_ = std::move(std::get<std::vector<sim::NumberedStep>>(read));
}

bool ScenarioPlayer::PlayOpening(Machine& m) {
    while (!finished_ && next_ < steps_.size() && Immediate(steps_[next_].step)) {
        const sim::NumberedStep& s = steps_[next_++];
        Outcome(s.line, RunStep(m, s.step, freeCount_), s.step);
    }
    if (!finished_ && next_ == steps_.size()) {
        Finish({});
    }
    return !finished_;
}

void ScenarioPlayer::Play(Machine& m) {
    while (!finished_ && next_ < steps_.size()) {
        const sim::NumberedStep& s = steps_[next_++];
        const StepOutcome outcome = RunStep(m, s.step, freeCount_);
        Outcome(s.line, outcome, s.step);
        bool freed = false;
        {
            Hold hold(m.lock);
            freed = m.freeCount != freeCount_;
        }
        if (freed) {
            Finish("not run: PelvarFree came at line " + std::to_string(s.line));
        } else if (!outcome.ok && s.step.kind == sim::StepKind::Await) {
            Finish("not run: the scenario ended at line " + std::to_string(s.line));
        }
    }
    if (!finished_) {
        Finish({});
    }
}

void ScenarioPlayer::Outcome(int line, const StepOutcome& outcome, const sim::Step& step) {
    if (sim::IsCheck(step)) {
        ++(outcome.ok ? passed_ : failed_);
    }
    std::string text = std::to_string(line) + (outcome.ok ? " ok" : " FAILED");
    if (!outcome.ok && !outcome.detail.empty()) {
        text += " " + outcome.detail;
    }
    WriteLine(text);
}

void ScenarioPlayer::Finish(const std::string& why) {
    // Checks that never ran count as failed: a scenario cut short must not
    // pass by skipping them.
    for (; next_ < steps_.size(); ++next_) {
        if (sim::IsCheck(steps_[next_].step)) {
            ++failed_;
            WriteLine(std::to_string(steps_[next_].line) + " FAILED " + why);
        }
    }
    WriteLine(std::to_string(passed_) + " passed, " + std::to_string(failed_) + " failed");
    finished_ = true;
    result_.Reset();
}

void ScenarioPlayer::WriteLine(const std::string& line) {
    if (!result_) {
        return;
    }
    const std::string text = line + "\r\n";
    DWORD written = 0;
    // Line by line, so a host that crashes leaves what ran so far.
    WriteFile(result_.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
