#pragma once
// Portable: no Windows header may be included here.
// How long a driver call may take: the rule DrvCheck's `commands` check and
// DrvSpy's report both judge by, with its wording, once.
#include <string>
#include <string_view>

// A call longer than this freezes its caller's window noticeably: a WARN.
inline constexpr long long kSlowCallUs = 2'000'000;

// "PelvarLogin took 2 500 ms (more than 2 000 ms): the console's window
// freezes that long (2 calls over 2 000 ms)": slowestUs is the slowest of
// slowCalls calls over the limit; caller names whose window it is.
std::string SlowCallReason(std::string_view fn, long long slowestUs, long long slowCalls,
                           std::string_view caller);
