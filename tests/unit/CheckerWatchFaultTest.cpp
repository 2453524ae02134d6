// Which faults the watch of the driver's code after PelvarFree takes as its
// own, from exception records of both kinds a system raises for a fetch from
// a page without execute rights.
#include <gtest/gtest.h>

#include "checker/core/WatchFault.h"

namespace {

using watch::DecideWatchFault;
using watch::FaultPlace;
using watch::FaultRecord;
using watch::WatchAction;

// The faulting instruction's address in every record. A read whose data address equals it counts
// as a fetch.
constexpr std::uintptr_t kAt = 0x040c14b0;

// Per the case names, info[0] is the access kind (8 execute, 0 read) and info[1] is the data
// address. The parameter count is 2, so DecideWatchFault may read both.
FaultRecord AccessViolation(std::uintptr_t kind, std::uintptr_t data) {
    FaultRecord r;
    r.code = watch::kAccessViolation;
    r.parameters = 2;
    r.info[0] = kind;
    r.info[1] = data;
    r.address = kAt;
    return r;
}

// Carries only code and address, with no parameters, as the emulated-processor form has none to
// inspect.
FaultRecord IllegalInstruction() {
    FaultRecord r;
    r.code = watch::kIllegalInstruction;
    r.address = kAt;
    return r;
}

// armedEver is always true here. watchedBefore defaults to true and retriedHere to false, so most
// rows vary only watched and executableNow.
FaultPlace Place(bool watched, bool executableNow, bool watchedBefore = true,
                 bool retriedHere = false) {
    FaultPlace p;
    p.armedEver = true;
    p.watched = watched;
    p.watchedBefore = watchedBefore;
    p.executableNow = executableNow;
    p.retriedHere = retriedHere;
    return p;
}

// The table shows the rules. Watched needs a watched page not executable now and a fetch-like
// fault. RunOn covers a page executable now whose fault was not retried at the same place.
// Everything else is PassOn: the driver's own faults, records without parameters, other exception
// codes, and pages never watched.
TEST(CheckerCodeWatch, TakesTheFetchFaultsOfItsOwnPagesOnly) {
    // Kind 8 at kAt would be Watched. Only the zero parameter count turns it into PassOn.
    FaultRecord noParameters = AccessViolation(8, kAt);
    noParameters.parameters = 0;
    FaultRecord otherCode = IllegalInstruction();
    otherCode.code = 0xC0000096; // privileged instruction
    // Matches the first Watched row except for armedEver, so that flag alone must decide PassOn.
    FaultPlace neverArmed = Place(true, false);
    neverArmed.armedEver = false;
    struct Case {
        const char* name;
        FaultRecord record;
        FaultPlace place;
        WatchAction expected;
    };
    // The two "once" rows and the two "again" rows differ only in retriedHere. An illegal
    // instruction is resumed a single time, and a repeat at the same place goes to the code's own
    // handler.
    const Case cases[] = {
        // The 64-bit build, and 32-bit code where the processor is real.
        {"execute access on a watched page", AccessViolation(8, kAt), Place(true, false),
         WatchAction::Watched},
        {"a read at the instruction's own address (no execute protection of its own)",
         AccessViolation(0, kAt), Place(true, false), WatchAction::Watched},
        {"a data access elsewhere is the driver's own fault", AccessViolation(0, 0x10),
         Place(true, false), WatchAction::PassOn},
        {"an access violation without its parameters", noParameters, Place(true, false),
         WatchAction::PassOn},
        {"a fetch handled after another thread gave the page back", AccessViolation(8, kAt),
         Place(false, true), WatchAction::RunOn},
        {"a fetch from a page that may not run after the watch", AccessViolation(8, kAt),
         Place(false, false), WatchAction::PassOn},
        {"no watch was ever armed", AccessViolation(8, kAt), neverArmed, WatchAction::PassOn},
        // 32-bit code under user-mode emulation of the processor.
        {"illegal instruction on a watched page", IllegalInstruction(), Place(true, false),
         WatchAction::Watched},
        {"illegal instruction outside every page the watch touched", IllegalInstruction(),
         Place(false, true, false), WatchAction::PassOn},
        {"illegal instruction on a page a watch had, not executable now", IllegalInstruction(),
         Place(false, false), WatchAction::PassOn},
        {"illegal instruction on a page given back meanwhile: once", IllegalInstruction(),
         Place(false, true), WatchAction::RunOn},
        {"illegal instruction on a watched page already executable again: once",
         IllegalInstruction(), Place(true, true), WatchAction::RunOn},
        {"the same illegal instruction again: the code's own", IllegalInstruction(),
         Place(true, true, true, true), WatchAction::PassOn},
        {"the same illegal instruction again after the watch", IllegalInstruction(),
         Place(false, true, true, true), WatchAction::PassOn},
        {"another exception on a watched page", otherCode, Place(true, false), WatchAction::PassOn},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideWatchFault(c.record, c.place), c.expected) << c.name;
    }
}

} // namespace
