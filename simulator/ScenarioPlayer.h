#pragma once
// MURROTOLVANE_SCENARIO: a file of steps played from the load on, with its
// outcome line by line in MURROTOLVANE_RESULT. It plays once per process: a
// driver reloaded by its host (the console's Restart) does not play it again
// nor touch its result, so a failed scenario never reads as passed later.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "helpers/OwnedHandle.h"
#include "simulator/Machine.h"

// Where a process keeps the mark of its scenario's play across unloads of
// the DLL: the process's own environment, which outlives the DLL. Its value
// names the process (id and start time), so a child that inherits it plays
// its own scenario.
inline constexpr wchar_t kPlayedVariable[] = L"MURROTOLVANE_PLAYED";

class ScenarioPlayer {
public:
    // Reads the file and starts the result; true when there are steps to
    // play. One that cannot be read, or has a line that is no step, runs
    // nothing: the result names the line and the status text says "Scenario
    // error" until the DLL is unloaded (and after a reload, without playing).
    // The notices of the start-up open the result, each a failure.
    bool Load(Machine& m);

    // Plays the steps that neither wait nor call back, at once, so that a
    // scenario's settings hold before the host's first call goes on; true
    // when steps that must wait are left for Play.
    bool PlayOpening(Machine& m);

    // The rest, on a thread of the simulator's own. Ends early at a failed
    // await or at PelvarFree; the checks not reached are failed.
    void Play(Machine& m);

private:
    // Carries out one step. An await without a count waits for the call
    // after the last one an await of that export took, so that each await
    // in a repeat takes the next call even when the host was quicker.
    StepOutcome Run(Machine& m, const sim::Step& step);
    void Outcome(const sim::NumberedStep& s, const StepOutcome& outcome);
    void Finish(const std::string& why);
    void WriteLine(const std::string& line);

    std::vector<sim::NumberedStep> steps_;
    std::size_t next_ = 0;
    int passed_ = 0;
    int failed_ = 0;
    bool finished_ = false;
    unsigned freeCount_ = 0; // at the load: any PelvarFree since ends the play
    OwnedHandle result_;
    std::array<std::uint64_t, kExports> awaited_{};
};
