#pragma once
// CashSim send and CashSim run: steering a running simulator from a script.
#include <string>
#include <vector>

// Exit codes of both.
inline constexpr int kAllOk = 0;
inline constexpr int kSomeFailed = 1;
inline constexpr int kCouldNotRun = 2;

// args are what follows the command word, in UTF-8.
int SendCommand(const std::vector<std::string>& args);
int RunCommand(const std::vector<std::string>& args);
