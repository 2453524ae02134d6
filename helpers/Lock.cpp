/*
 * On Windows, ShortLock treats its single zero-initialised pointer field as an SRWLOCK and takes
 * and releases it exclusively.
 */
#include "helpers/Lock.h"

#ifdef _WIN32
#include <windows.h>

// SRWLOCK_INIT is all zeros.
static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {

PSRWLOCK AsSrw(void** state) {
    return reinterpret_cast<PSRWLOCK>(state);
}

} // namespace

void ShortLock::lock() noexcept {
    AcquireSRWLockExclusive(AsSrw(&state_));
}

void ShortLock::unlock() noexcept {
    ReleaseSRWLockExclusive(AsSrw(&state_));
}
#endif
