#include "checker/core/WatchFault.h"

namespace watch {

bool IsFetchFault(const FaultRecord& record) {
    if (record.code == kAccessViolation) {
        return record.parameters >= 2 && record.info[1] == record.address;
    }
    return record.code == kIllegalInstruction;
}

WatchAction DecideWatchFault(const FaultRecord& record, const FaultPlace& place) {
    if (!IsFetchFault(record) || !place.armedEver) {
        return WatchAction::PassOn;
    }
    if (record.code == kAccessViolation) {
        // An execute fault never comes from code that may run: on a watched
        // page it is the watch's; elsewhere, a page the watch made
        // executable again before this thread's handler ran.
        if (place.watched) {
            return WatchAction::Watched;
        }
        return place.executableNow ? WatchAction::RunOn : WatchAction::PassOn;
    }
    // An illegal instruction is also what real code that cannot run raises:
    // only on a page the watch made non-executable is it the watch's, and
    // where that page is executable again it is let run on once per thread
    // and address. A second fault there is the code's own and goes on to
    // the crash it would have been without the watch.
    if (!place.watched && !place.watchedBefore) {
        return WatchAction::PassOn;
    }
    if (!place.executableNow) {
        return place.watched ? WatchAction::Watched : WatchAction::PassOn;
    }
    return place.retriedHere ? WatchAction::PassOn : WatchAction::RunOn;
}

} // namespace watch
