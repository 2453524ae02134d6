#pragma once
// The steering end of a running simulator's control pipe. Any program of
// this user may make a pipe of the simulator's name first, so the client
// trusts a pipe only when the process that serves it is the one the name
// carries and has our simulator loaded.
#include <windows.h>

#include <cstdint>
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

// The host's file name, or empty when not ours to read.
std::wstring ProgramName(DWORD pid);

enum class Trust {
    ServerAndModule, // the pipe's server is the process, and it has our simulator loaded
    Server,          // the pipe's server is the process (once its module was seen)
};

class SimClient {
public:
    // Connects to the simulator in process pid; Connected() says whether,
    // Trouble() why not.
    explicit SimClient(DWORD pid, Trust trust = Trust::ServerAndModule);
    bool Connected() const { return pipe_.Valid(); }
    // Why there is no connection, naming the process that is in the way;
    // empty when there was simply no pipe to reach.
    const std::string& Trouble() const { return trouble_; }
    // One request line out, its reply line back; nullopt when the simulator
    // is gone or answered out of step. The request must be one line.
    std::optional<std::string> Ask(std::string_view request);

private:
    OwnedHandle pipe_;
    std::string trouble_;
    std::string unread_; // read past the last reply
    std::uint32_t nextTag_ = 1;
};
