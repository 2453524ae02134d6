#pragma once
// The control pipe between a running simulator and whoever steers it (the
// panel, CashSim send and run). Requests are steps, one line each in UTF-8,
// plus "show"; each is answered with one line, "ok ..." or "error ...".
#include <cstddef>
#include <string_view>

namespace sim {

// \\.\pipe\ + this + the process id in decimal.
inline constexpr std::wstring_view kPipePrefix = L"MurroTolvane-sim-";

// A longer request line is refused whole, without being read as a step.
inline constexpr std::size_t kMaxRequest = 4096;

inline constexpr std::string_view kShowRequest = "show";

inline bool IsOkReply(std::string_view reply) {
    return reply == "ok" || reply.substr(0, 3) == "ok ";
}

} // namespace sim
