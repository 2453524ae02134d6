#pragma once
// The control pipe between a running simulator and whoever steers it (the
// panel, CashSim send and run). Requests are steps, one line each in UTF-8,
// plus "show"; each is answered with one line, "ok ..." or "error ...". A
// request may start with a tag, "@7 jam 2000", which its reply carries back
// ("@7 ok jam 2000"), so that a client matches every reply to its request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// \\.\pipe\ + this + the process id in decimal.
inline constexpr std::wstring_view kPipePrefix = L"MurroTolvane-sim-";

// The version resource's FileDescription of the simulator DLL: how a client
// tells the simulator from any other module called MurroTolvane.dll (DrvSpy's
// stand-in, a vendor's driver) in the process that serves the pipe.
inline constexpr std::wstring_view kSimulatorDescription = L"Simulerad Tolvane-kassaenhet";

// A longer request line is refused whole, without being read as a step.
inline constexpr std::size_t kMaxRequest = 4096;

inline constexpr std::string_view kShowRequest = "show";

inline bool IsOkReply(std::string_view reply) {
    return reply == "ok" || reply.substr(0, 3) == "ok ";
}

// A request is one line: a line break in it would be read as a second
// request, and a zero byte cut it short.
inline bool IsOneLine(std::string_view request) {
    return request.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Tagged {
    std::optional<std::uint32_t> tag;
    std::string_view body;
};

// "@7 jam 2000" is tag 7 and "jam 2000"; a line without "@digits " has no tag.
inline Tagged SplitTag(std::string_view line) {
    if (line.empty() || line.front() != '@') {
        return {std::nullopt, line};
    }
    std::uint64_t n = 0;
    std::size_t i = 1;
    while (i < line.size() && i <= 10 && line[i] >= '0' && line[i] <= '9') {
        n = n * 10 + static_cast<unsigned>(line[i] - '0');
        ++i;
    }
    if (i == 1 || i >= line.size() || line[i] != ' ' || n > 0xFFFFFFFFull) {
        return {std::nullopt, line};
    }
    return {static_cast<std::uint32_t>(n), line.substr(i + 1)};
}

inline std::string WithTag(std::uint32_t tag, std::string_view body) {
    return "@" + std::to_string(tag) + " " + std::string(body);
}

} // namespace sim
