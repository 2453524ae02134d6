#pragma once
// MURROTOLVANE_SCENARIO: a file of steps played from the load on, with its
// outcome line by line in MURROTOLVANE_RESULT.
#include <string>
#include <vector>

#include "helpers/OwnedHandle.h"
#include "simulator/Machine.h"

class ScenarioPlayer {
public:
    // Reads the file. One that cannot be read, or has a line that is no
    // step, runs nothing: the result names the line and the status text says
    // "Scenario error" until the DLL is unloaded.
    void Load(Machine& m);

    // Plays the steps that neither wait nor call back, at once, so that a
    // scenario's settings hold before the host's first call goes on; true
    // when steps that must wait are left for Play.
    bool PlayOpening(Machine& m);

    // The rest, on a thread of the simulator's own. Ends early at a failed
    // await or at PelvarFree; the checks not reached are failed.
    void Play(Machine& m);

private:
    void Outcome(int line, const StepOutcome& outcome, const sim::Step& step);
    void Finish(const std::string& why);
    void WriteLine(const std::string& line);

    std::vector<sim::NumberedStep> steps_;
    std::size_t next_ = 0;
    int passed_ = 0;
    int failed_ = 0;
    bool finished_ = false;
    unsigned freeCount_ = 0; // at the load: any PelvarFree since ends the play
    OwnedHandle result_;
};
