#include "spy/record/WriteRecovery.h"

WriteRecovery RecoverAfterHolder(HeldFor held, std::uint64_t bytes, const InterruptedWrite& write) {
    WriteRecovery recovery;
    switch (held) {
    case HeldFor::Nothing:
        recovery = {true, true, false, bytes};
        break;
    case HeldFor::ChangingPosted:
        // The string may be halfway through growing: never touched again.
        recovery = {true, false, false, bytes};
        break;
    case HeldFor::SwitchingPart:
        // Which file the handle names is not known.
        break;
    case HeldFor::Writing:
        if (write.position == write.start) {
            // Nothing of it reached the file.
            recovery = {true, true, false, write.start};
        } else if (write.position > write.start && write.position - write.start <= write.size) {
            // Written in full or cut: either way the waiting lines it held
            // are in the file as far as they will ever be; written again
            // they would show twice.
            const bool cut = write.position - write.start < write.size;
            recovery = {true, !write.ofPosted, cut, write.position};
        }
        // A position outside what the write could have reached: something
        // else moved the file, and what it holds is not known.
        break;
    }
    return recovery;
}
