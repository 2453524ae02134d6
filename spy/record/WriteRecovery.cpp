#include "spy/record/WriteRecovery.h"

WriteRecovery RecoverAfterHolder(HeldFor held, std::uint64_t bytes, const InterruptedWrite& write) {
    WriteRecovery recovery;
    switch (held) {
    case HeldFor::Nothing:
        recovery = {true, true, bytes};
        break;
    case HeldFor::ChangingPosted:
        // The string may be halfway through growing: never touched again.
        recovery = {true, false, bytes};
        break;
    case HeldFor::SwitchingPart:
        // Which file the handle names is not known.
        break;
    case HeldFor::Writing:
        if (write.position == write.start) {
            // Nothing of it reached the file.
            recovery = {true, true, write.start};
        } else if (write.position > write.start && write.position - write.start == write.size) {
            // Written in full: the waiting lines it held are in the file, and
            // written again they would show twice.
            recovery = {true, !write.ofPosted, write.position};
        }
        // Cut inside a line, the trace ends there, as that of a host that
        // died in the middle of a write: a reader takes the last line alone
        // as cut off, where lines after it would make it a broken trace.
        // A position outside what the write could have reached: something
        // else moved the file, and what it holds is not known.
        break;
    }
    return recovery;
}
