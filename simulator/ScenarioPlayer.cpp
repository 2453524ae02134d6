/*
 * Plays one scenario file against the Machine and writes the outcome to the result file, line by
 * line. Load reads and parses the file, opens the result and records the start-up notices as
 * failures. PlayOpening then runs the leading steps that neither wait nor call back, and Play runs
 * the rest. Finish writes the summary, fails the checks that were never reached and closes the
 * result. After that, WriteLine writes nothing.
 */
#include "simulator/ScenarioPlayer.h"

#include <variant>

#include "helpers/Ansi.h"

namespace {

enum class ReadResult { Read, Missing, TooLarge };

// Any failure to open the file counts as Missing. Reading stops with TooLarge as soon as the
// accumulated text passes kMaxScenarioBytes.
ReadResult ReadFileText(const std::wstring& path, std::string& text) {
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return ReadResult::Missing;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
        if (text.size() > sim::kMaxScenarioBytes) {
            return ReadResult::TooLarge;
        }
    }
    return ReadResult::Read;
}

// The steps a scenario may play inside the host's first export call: they
// neither wait nor call the host back.
bool Immediate(const sim::Step& step) {
    return step.kind != sim::StepKind::Insert && step.kind != sim::StepKind::Wait &&
           step.kind != sim::StepKind::Await && step.kind != sim::StepKind::AwaitInserted;
}

// Joins the process id with the process's creation time. A later process that reuses the same id
// then gets a different mark.
std::wstring ProcessMark() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const unsigned long long start =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return std::to_wstring(GetCurrentProcessId()) + L":" + std::to_wstring(start);
}

// A value of 64 characters or more cannot be a mark of this process, and it is treated as not
// played.
bool PlayedInThisProcess() {
    wchar_t value[64] = {};
    const DWORD n = GetEnvironmentVariableW(kPlayedVariable, value, 64);
    return n > 0 && n < 64 && value == ProcessMark();
}

} // namespace

// freeCount_ is taken first, so that a PelvarFree at any point after the load ends the play.
bool ScenarioPlayer::Load(Machine& m) {
    {
        Hold hold(m.lock);
        freeCount_ = m.freeCount;
    }
    const Settings& settings = m.settings;
    std::string text;
    std::variant<std::vector<sim::NumberedStep>, sim::ScenarioError> read;
    switch (ReadFileText(settings.scenario, text)) {
    case ReadResult::Missing:
        read = sim::ScenarioError{0, "cannot read " + WideToUtf8(settings.scenario)};
        break;
    case ReadResult::TooLarge:
        read = sim::ScenarioError{0, "the file is larger than " +
                                         std::to_string(sim::kMaxScenarioMiB) + " MiB"};
        break;
    case ReadResult::Read:
        read = sim::ReadScenario(text);
        break;
    }
    const auto* error = std::get_if<sim::ScenarioError>(&read);
    if (error) {
        Hold hold(m.lock);
        // The error is stored before the played-once check, so that a reloaded DLL also shows
        // "Scenario error" in its status.
        m.scenarioError = error->line == 0
                              ? L"Scenario error: " + Utf8ToWide(error->message)
                              : L"Scenario error, line " + std::to_wstring(error->line) + L": " +
                                    Utf8ToWide(error->message);
    }
    if (PlayedInThisProcess()) {
        // Played by an earlier load: its result stays as it is.
        finished_ = true;
        return false;
    }
    // Marks the play before anything else is written, so that a reload within this process neither
    // plays the file nor truncates the result.
    SetEnvironmentVariableW(kPlayedVariable, ProcessMark().c_str());
    if (!settings.result.empty()) {
        result_ = OwnedHandle(CreateFileW(settings.result.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!result_) {
            const DWORD code = GetLastError();
            Hold hold(m.lock);
            AddNotice(m, L"MURROTOLVANE_RESULT: cannot write " + settings.result + L" (error " +
                             std::to_wstring(code) + L")");
        }
    }
    {
        // The start-up's troubles change what the scenario tests: each is a
        // failure of its own.
        std::vector<std::wstring> notices;
        {
            Hold hold(m.lock);
            notices = m.notices;
        }
        for (const std::wstring& notice : notices) {
            WriteLine("0 error " + WideToUtf8(notice));
            ++failed_;
        }
    }
    if (error) {
        WriteLine(std::to_string(error->line) + " error " + error->message);
        // Nothing ran, and nothing may look as if it passed.
        ++failed_;
        Finish({});
        return false;
    }
    // Reached only when the parse succeeded, so the variant holds the steps.
    steps_ = std::move(std::get<std::vector<sim::NumberedStep>>(read));
    return true;
}

// Example: steps Jam, Count, Await, ExpectCount run Jam and Count here and leave Await for Play. A
// scenario made up only of immediate steps is finished here.
bool ScenarioPlayer::PlayOpening(Machine& m) {
    while (!finished_ && next_ < steps_.size() && Immediate(steps_[next_].step)) {
        const sim::NumberedStep& s = steps_[next_++];
        Outcome(s, Run(m, s.step));
    }
    if (!finished_ && next_ == steps_.size()) {
        Finish({});
    }
    return !finished_;
}

// Each Finish sets finished_ and consumes the remaining steps, so the loop ends right after it.
void ScenarioPlayer::Play(Machine& m) {
    while (!finished_ && next_ < steps_.size()) {
        const sim::NumberedStep& s = steps_[next_++];
        const StepOutcome outcome = Run(m, s.step);
        Outcome(s, outcome);
        bool freed = false;
        {
            Hold hold(m.lock);
            freed = m.freeCount != freeCount_;
        }
        const bool await =
            s.step.kind == sim::StepKind::Await || s.step.kind == sim::StepKind::AwaitInserted;
        if (freed) {
            Finish("not run: PelvarFree came at line " + std::to_string(s.line));
        } else if (!outcome.ok && await) {
            Finish("not run: the scenario ended at line " + std::to_string(s.line));
        }
    }
    if (!finished_) {
        Finish({});
    }
}

// Example: awaited_[i] is 2 and the await has no count, so it waits until ended reaches 3. On
// success awaited_[i] becomes 3, and the next await of that export waits for 4.
StepOutcome ScenarioPlayer::Run(Machine& m, const sim::Step& step) {
    if (step.kind != sim::StepKind::Await) {
        return RunStep(m, step, freeCount_);
    }
    const std::size_t i = static_cast<std::size_t>(step.exp);
    sim::Step counted = step;
    if (!step.hasNumber) {
        counted.hasNumber = true;
        counted.number = static_cast<std::int64_t>(awaited_[i] + 1);
    }
    const StepOutcome outcome = RunStep(m, counted, freeCount_);
    if (outcome.ok) {
        awaited_[i] = static_cast<std::uint64_t>(counted.number);
    }
    return outcome;
}

void ScenarioPlayer::Outcome(const sim::NumberedStep& s, const StepOutcome& outcome) {
    // A check counts either way; any other step that did not do what it
    // says fails too, so "0 failed" means every line did its part.
    if (sim::IsCheck(s.step) || !outcome.ok) {
        // Steps that are not checks and succeeded count neither as passed nor as failed.
        ++(outcome.ok ? passed_ : failed_);
    }
    std::string text = std::to_string(s.line) + (outcome.ok ? " ok" : " FAILED");
    if (!outcome.ok && !outcome.detail.empty()) {
        text += " " + outcome.detail;
    }
    // A failed line carries its round in parentheses, so that one line repeated several times can
    // be told apart.
    if (!outcome.ok && !s.round.empty()) {
        text += " (" + s.round + ")";
    }
    WriteLine(text);
}

// why explains the skipped checks. It is empty when the play ran to the end, in which case no
// steps are left.
void ScenarioPlayer::Finish(const std::string& why) {
    // Checks that never ran count as failed: a scenario cut short must not
    // pass by skipping them.
    for (; next_ < steps_.size(); ++next_) {
        const sim::NumberedStep& s = steps_[next_];
        if (sim::IsCheck(s.step)) {
            ++failed_;
            WriteLine(std::to_string(s.line) + " FAILED " + why +
                      (s.round.empty() ? "" : " (" + s.round + ")"));
        }
    }
    WriteLine(std::to_string(passed_) + " passed, " + std::to_string(failed_) + " failed");
    finished_ = true;
    // Closing the result makes every later WriteLine do nothing.
    result_.Reset();
}

// Nothing is written when there is no result file, or once Finish has closed it. The written count
// is not checked.
void ScenarioPlayer::WriteLine(const std::string& line) {
    if (!result_) {
        return;
    }
    const std::string text = line + "\r\n";
    DWORD written = 0;
    // Line by line, so a host that crashes leaves what ran so far.
    WriteFile(result_.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
