// How a fault inside the driver is caught without __try/__except.
//
// The guard is a frame-based exception handler, not a vectored one. The system
// consults frame handlers from the innermost frame outwards, so the driver's
// own handlers (its runtime's try/except, C++ throw/catch, which on Win64 is
// RaiseException too) see every exception first; ours only gets what they
// declined. A vectored handler sees exceptions first-chance, before any frame,
// and would hijack exceptions the driver raises and catches internally.
//
// drvtest_guard_call below is a small assembly trampoline that owns the
// handler and makes the call:
// - 32-bit: it pushes an exception registration record (with our state and
//   its frame pointer) onto the fs:[0] chain around the call. The handler runs
//   RtlUnwind up to that record, which runs the driver's termination handlers
//   and removes its records, and then jumps into the trampoline's epilogue.
//   The jump is ours rather than an edited context handed back to the system
//   (ExceptionContinueExecution), so nothing depends on how the system or
//   the 32-bit emulator restores a context we made up.
// - 64-bit: its unwind data names the handler (.seh_handler), and the handler
//   calls RtlUnwindEx with the trampoline's epilogue as the target, as
//   __C_specific_handler does for __except. The unwinder restores every
//   non-volatile register from the driver's unwind data, so this relies on the
//   driver's frames having unwind data, which the Win64 ABI requires.
// The trampoline returns 1 when the call returned and 0 when it was left by a
// fault, and the handler has then copied what the message needs into the
// state; the message itself is built after the jump, on an ordinary stack.
//
// Stack overflow is left alone: the handler would run on the last page of an
// exhausted stack, and the guard page would be gone for the rest of the
// process. Breakpoints, single steps and the debug-output and thread-naming
// notifications belong to a debugger and pass through untouched.
#include "driver/Guard.h"

#include <cstdint>

#include "driver/WideString.h"
#include "helpers/Address.h"
#include "helpers/ExceptionName.h"
#include "helpers/FloatingPointRegisters.h"
#include "helpers/Hex.h"

namespace {

// What the handler leaves for the message, and what it restores first.
struct GuardState {
    const FloatingPointState* floatingPoint;
    DWORD code;
    std::uintptr_t address;
    DWORD parameterCount;
    ULONG_PTR parameters[2];
};

constexpr DWORD kDebugPrint = 0x40010006;
constexpr DWORD kDebugPrintWide = 0x4001000A;
constexpr DWORD kDebugControlC = 0x40010005;
constexpr DWORD kDebugControlBreak = 0x40010008;
constexpr DWORD kSetThreadName = 0x406D1388;

bool IsCaught(DWORD code) {
    switch (code) {
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_SINGLE_STEP:
    case kDebugPrint:
    case kDebugPrintWide:
    case kDebugControlC:
    case kDebugControlBreak:
    case kSetThreadName:
    case EXCEPTION_STACK_OVERFLOW:
        return false;
    default:
        return true;
    }
}

// The base of the image (or allocation) holding address; asks no loader lock,
// which the faulting code may hold.
std::uintptr_t AllocationBase(std::uintptr_t address) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != sizeof info) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(info.AllocationBase);
}

// The system puts a raised exception at its address inside RaiseException;
// the technician needs the code that called it. Walks out of the module that
// holds the exception address; 0 when the walk finds no way out.
std::uintptr_t RaisedFrom(const EXCEPTION_RECORD& record, const CONTEXT& context) {
    constexpr int kMaxFrames = 8;
    const std::uintptr_t raiser =
        AllocationBase(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    if (raiser == 0) {
        return 0;
    }
#if defined(_WIN64)
    CONTEXT frame = context;
    for (int i = 0; i < kMaxFrames; ++i) {
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(frame.Rip, &imageBase, nullptr);
        if (!function) {
            return 0;
        }
        void* handlerData = nullptr;
        DWORD64 establisher = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, frame.Rip, function, &frame, &handlerData,
                         &establisher, nullptr);
        if (frame.Rip == 0) {
            return 0;
        }
        if (AllocationBase(frame.Rip) != raiser) {
            return frame.Rip;
        }
    }
#else
    // No unwind data on 32-bit: follow the frame-pointer chain, which the
    // system's raising functions keep, within this thread's stack.
    // The thread's stack bounds, from its information block at fs:0.
    std::uintptr_t stackHigh = 0;
    std::uintptr_t stackLow = 0;
    asm("movl %%fs:4, %0" : "=r"(stackHigh));
    asm("movl %%fs:8, %0" : "=r"(stackLow));
    std::uintptr_t framePointer = context.Ebp;
    for (int i = 0; i < kMaxFrames; ++i) {
        if (framePointer < stackLow || framePointer > stackHigh - 8 || framePointer % 4 != 0) {
            return 0;
        }
        const auto* slots = reinterpret_cast<const std::uintptr_t*>(framePointer);
        std::uintptr_t returnAddress = slots[1];
        if (AllocationBase(returnAddress) != raiser) {
            return returnAddress;
        }
        if (slots[0] <= framePointer) {
            return 0;
        }
        framePointer = slots[0];
    }
#endif
    return 0;
}

void Record(GuardState& state, const EXCEPTION_RECORD& record, const CONTEXT& context) {
    state.code = record.ExceptionCode;
    state.address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    if (!FaultMessageName(state.code)) {
        if (std::uintptr_t caller = RaisedFrom(record, context)) {
            state.address = caller;
        }
    }
    state.parameterCount = record.NumberParameters < 2 ? record.NumberParameters : 2;
    for (DWORD i = 0; i < state.parameterCount; ++i) {
        state.parameters[i] = record.ExceptionInformation[i];
    }
}

std::string Address(std::uintptr_t address) {
    return HexDigits(address, static_cast<int>(2 * sizeof(void*)), true);
}

// File name of the module holding address, as the console's message shows
// it: in the code page.
std::string ModuleName(std::uintptr_t address) {
    return WideToAnsi(ModuleFileNameAt(reinterpret_cast<const void*>(address)));
}

std::string Describe(const GuardState& state) {
    std::string text;
    if (const char* kind = FaultMessageName(state.code)) {
        text = kind;
    } else {
        text = "External exception " + HexDigits(state.code, 8, true);
    }
    text += " at address " + Address(state.address);
    std::string module = ModuleName(state.address);
    if (!module.empty()) {
        text += " in module '" + module + "'";
    }
    if (state.code == EXCEPTION_ACCESS_VIOLATION && state.parameterCount == 2) {
        const char* access = state.parameters[0] == 0   ? "Read"
                             : state.parameters[0] == 8 ? "Execution"
                                                        : "Write";
        text += std::string(". ") + access + " of address " + Address(state.parameters[1]);
    }
    return text;
}

} // namespace

// The asm names are given explicitly so both toolchains (one of which
// prefixes C symbols with '_') agree with the assembly below.
extern "C" int drvtest_guard_call(void (*thunk)(void*), void* context,
                                  GuardState* state) asm("drvtest_guard_call");
extern "C" EXCEPTION_DISPOSITION __cdecl drvtest_guard_handler(
    EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
    void* dispatcher) asm("drvtest_guard_handler");

#if defined(_WIN64)

extern "C" char drvtest_guard_resume[] asm("drvtest_guard_resume");

// The state pointer lives at establisher frame + 32, just above the home area
// of the call.
asm(R"(
    .text
    .globl drvtest_guard_call
    .def drvtest_guard_call; .scl 2; .type 32; .endef
    .seh_proc drvtest_guard_call
drvtest_guard_call:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler drvtest_guard_handler, @except
    movq %r8, 32(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    movl $1, %eax
    .globl drvtest_guard_resume
drvtest_guard_resume:
    addq $40, %rsp
    ret
    .seh_endproc
)");

extern "C" EXCEPTION_DISPOSITION __cdecl drvtest_guard_handler(EXCEPTION_RECORD* record,
                                                               void* frame, CONTEXT* context,
                                                               void* dispatcher) {
    if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0 || !IsCaught(record->ExceptionCode)) {
        return ExceptionContinueSearch;
    }
    GuardState& state = **reinterpret_cast<GuardState**>(static_cast<char*>(frame) + 32);
    Record(state, *record, *context);
    state.floatingPoint->Restore();
    auto* dc = static_cast<DISPATCHER_CONTEXT*>(dispatcher);
    // Resumes in the trampoline with RAX = 0; does not return.
    RtlUnwindEx(frame, drvtest_guard_resume, record, nullptr, dc->ContextRecord, dc->HistoryTable);
    return ExceptionContinueSearch;
}

#else

namespace {
// The exception registration record the trampoline pushes, with our two words
// after the two the system reads.
struct Registration {
    void* next;
    void* handler;
    GuardState* state;
    void* framePointer;
};
} // namespace

extern "C" [[noreturn]] void
drvtest_guard_unwind_and_resume(Registration* registration,
                                EXCEPTION_RECORD* record) asm("drvtest_guard_unwind_and_resume");
// Called from the assembly, which cannot name an import portably.
extern "C" void(__stdcall* const drvtest_rtl_unwind)(void*, void*, EXCEPTION_RECORD*,
                                                     void*) asm("drvtest_rtl_unwind");
void(__stdcall* const drvtest_rtl_unwind)(void*, void*, EXCEPTION_RECORD*, void*) = RtlUnwind;

// The registration record sits at ebp - 28, below the saved ebx, esi, edi.
// RtlUnwind is not trusted to keep ebx, esi and edi, so the unwind-and-resume
// path keeps what it needs on the stack.
asm(R"(
    .text
    .globl drvtest_guard_call
    .def drvtest_guard_call; .scl 2; .type 32; .endef
drvtest_guard_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    pushl 16(%ebp)
    pushl $drvtest_guard_handler
    pushl %fs:0
    movl %esp, %fs:0
    andl $-16, %esp
    subl $12, %esp
    pushl 12(%ebp)
    calll *8(%ebp)
    movl $1, %eax
drvtest_guard_resume:
    leal -28(%ebp), %esp
    popl %ecx
    movl %ecx, %fs:0
    addl $12, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .globl drvtest_guard_unwind_and_resume
    .def drvtest_guard_unwind_and_resume; .scl 2; .type 32; .endef
drvtest_guard_unwind_and_resume:
    movl 4(%esp), %eax
    movl 8(%esp), %ecx
    pushl %eax
    pushl $0
    pushl %ecx
    pushl $1f
    pushl %eax
    calll *drvtest_rtl_unwind
1:
    popl %eax
    movl %eax, %esp
    movl 12(%eax), %ebp
    xorl %eax, %eax
    jmp drvtest_guard_resume
)");

extern "C" EXCEPTION_DISPOSITION __cdecl drvtest_guard_handler(EXCEPTION_RECORD* record,
                                                               void* frame, CONTEXT* context,
                                                               void*) {
    if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0 || !IsCaught(record->ExceptionCode)) {
        return ExceptionContinueSearch;
    }
    auto* registration = static_cast<Registration*>(frame);
    Record(*registration->state, *record, *context);
    registration->state->floatingPoint->Restore();
    drvtest_guard_unwind_and_resume(registration, record);
}

#endif

FloatingPointState::FloatingPointState()
    : x87ControlWord_(ReadX87ControlWord()), mxcsr_(ReadMxcsr()) {}

FloatingPointState::~FloatingPointState() {
    Restore();
}

void FloatingPointState::Restore() const {
    // fninit rather than fnclex alone: besides dropping pending exceptions
    // (which fldcw would otherwise raise), it empties the register stack a
    // fault can leave occupied, where a full stack turns the next long double
    // result into NaN.
    asm volatile("fninit\n\tfldcw %0" : : "m"(x87ControlWord_));
    asm volatile("ldmxcsr %0" : : "m"(mxcsr_));
}

bool InvokeGuarded(void (*thunk)(void*), void* context, std::string& faultDescription) {
    FloatingPointState floatingPoint;
    GuardState state{};
    state.floatingPoint = &floatingPoint;
    if (drvtest_guard_call(thunk, context, &state) != 0) {
        return true;
    }
    faultDescription = Describe(state);
    return false;
}

HMODULE LoadDriverLibrary(const std::wstring& fullPath) {
    return LoadDriverLibrary(fullPath, nullptr, nullptr);
}

HMODULE LoadDriverLibrary(const std::wstring& fullPath, void (*observe)(void*), void* context) {
    // With a relative name LoadLibraryEx would search (the application's
    // folder, the current one, PATH), so only a drive or UNC path is taken.
    bool drivePath = fullPath.size() >= 3 && fullPath[1] == L':' && fullPath[2] == L'\\';
    bool uncPath = fullPath.size() >= 3 && fullPath[0] == L'\\' && fullPath[1] == L'\\';
    if (!drivePath && !uncPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FloatingPointState floatingPoint;
    // The altered search order makes the library's own dependencies resolve
    // from its folder first.
    HMODULE library = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (observe) {
        const DWORD error = GetLastError();
        observe(context);
        SetLastError(error);
    }
    return library;
}

void UnloadDriverLibrary(HMODULE library) {
    if (!library) {
        return;
    }
    FloatingPointState floatingPoint;
    FreeLibrary(library);
}
