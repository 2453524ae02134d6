#include "checker/win/CrashReport.h"

#include <windows.h>

#include <atomic>

#include "checker/core/Attribution.h"
#include "checker/win/CallbackLog.h"
#include "checker/win/Channel.h"
#include "helpers/ExceptionName.h"

namespace child {
namespace {

std::atomic<int> gExceptionLines{0};

LONG CALLBACK Vectored(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    // Debugger notifications and the C++ runtimes' own exceptions are
    // everyday traffic; a driver that raises a lot must not flood the line.
    const bool error = (code & 0xC0000000u) == 0xC0000000u && !IsLanguageException(code);
    if (error && (code == EXCEPTION_STACK_OVERFLOW || gExceptionLines++ < 50)) {
        channel::SendException(code, info->ExceptionRecord->ExceptionAddress,
                               GetCurrentThreadId() == Log().checkerThread);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI Unhandled(EXCEPTION_POINTERS* info) {
    // No dialog, no debugger: the parent reports it.
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

// Room on the checker's thread for the handler above once the driver has
// used up its stack: the handler runs on that very stack, and without the
// room its line to the parent would need the stack that is gone, so the
// overflow would end the process unnamed.
constexpr ULONG kStackGuaranteeBytes = 64 * 1024;

void ReportCrashes() {
    ULONG guarantee = kStackGuaranteeBytes;
    SetThreadStackGuarantee(&guarantee);
    AddVectoredExceptionHandler(1, Vectored);
    SetUnhandledExceptionFilter(Unhandled);
}

} // namespace child
