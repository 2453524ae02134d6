#pragma once
// The steering end of a running simulator's control pipe.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/OwnedHandle.h"

struct RunningSimulator {
    DWORD pid = 0;
    std::wstring program; // the host's file name, or empty when not ours to read
};

// Every simulator serving a pipe now, by the pipe names under \\.\pipe\.
std::vector<RunningSimulator> FindSimulators();

class SimClient {
public:
    // Connects to the simulator in process pid; Connected() says whether.
    explicit SimClient(DWORD pid);
    bool Connected() const { return pipe_.Valid(); }
    // One request line out, one reply line back; nullopt when the simulator
    // is gone.
    std::optional<std::string> Ask(std::string_view request);

private:
    OwnedHandle pipe_;
};
