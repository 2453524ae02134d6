// The simulator's step reader on arbitrary bytes (a scenario file, a pipe
// request): never crashes, every step it reads reads back the same from its
// canonical text, and the state file reader takes what it wrote.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "simulator/scenario/Steps.h"
#include "simulator/scenario/UnitState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto scenario = sim::ReadScenario(text);
    if (const auto* steps = std::get_if<std::vector<sim::NumberedStep>>(&scenario)) {
        // Lines go up, but for the rounds of a repeat, which go back to its
        // first line; every step of a round says which round it is in.
        int previous = 0;
        if (steps->size() > sim::kMaxScenarioSteps) {
            std::abort();
        }
        for (const sim::NumberedStep& s : *steps) {
            if (s.line <= 0 || (s.round.empty() && s.line <= previous)) {
                std::abort();
            }
            previous = std::max(previous, s.line);
            const sim::StepLine again = sim::ReadStep(sim::StepText(s.step));
            const auto* step = std::get_if<sim::Step>(&again);
            if (!step || !(*step == s.step)) {
                std::abort();
            }
        }
    } else if (std::get<sim::ScenarioError>(scenario).message.empty()) {
        std::abort();
    }
    if (const auto state = sim::ReadUnitState(text)) {
        const auto back = sim::ReadUnitState(sim::FormatUnitState(state->money, state->jammed));
        if (!back || back->money.Report(back->jammed) != state->money.Report(state->jammed)) {
            std::abort();
        }
    }
    return 0;
}
