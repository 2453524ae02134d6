/*
 * Builds the one-line warning for a slow call, with every duration written as whole milliseconds
 * with grouped digits.
 */
#include "contract/CallRules.h"

#include "contract/DriverText.h"

namespace {

std::string WholeMs(long long us) {
    // Rounds half up: 2 499 500 us gives (2 499 500 + 500) / 1000 = 2 500 ms.
    return GroupedNumber((us + 500) / 1000) + " ms";
}

} // namespace

std::string SlowCallReason(std::string_view fn, long long slowestUs, long long slowCalls,
                           std::string_view caller) {
    std::string reason = std::string(fn) + " took " + WholeMs(slowestUs) + " (more than " +
                         WholeMs(kSlowCallUs) + "): " + std::string(caller) +
                         "'s window freezes that long";
    if (slowCalls > 1) {
        reason += " (" + GroupedNumber(slowCalls) + " calls over " + WholeMs(kSlowCallUs) + ")";
    }
    return reason;
}
