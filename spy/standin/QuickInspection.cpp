#include "spy/standin/QuickInspection.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/Guard.h"

namespace {

constexpr std::uintptr_t kPage = 4096;

struct Probe {
    const unsigned char* prefix;
    std::uint32_t bytes = 0;
    bool terminated = false;
};

// Runs under the guard: a fault on any page of the string ends it.
void Touch(void* context) {
    auto* probe = static_cast<Probe*>(context);
    std::memcpy(&probe->bytes, probe->prefix, sizeof probe->bytes);
    const unsigned char* text = probe->prefix + sizeof(std::uint32_t);
    const unsigned char* end = text + probe->bytes; // the terminating zero
    volatile unsigned char sink = 0;
    for (std::uintptr_t page = reinterpret_cast<std::uintptr_t>(text) & ~(kPage - 1);
         page < reinterpret_cast<std::uintptr_t>(end); page += kPage) {
        sink = sink + *reinterpret_cast<const volatile unsigned char*>(
                          page < reinterpret_cast<std::uintptr_t>(text)
                              ? text
                              : reinterpret_cast<const unsigned char*>(page));
    }
    wchar_t zero = 1;
    std::memcpy(&zero, end, sizeof zero);
    probe->terminated = zero == L'\0';
}

// The allocation holds the length prefix (on 64-bit after 4 bytes of
// padding), the characters and the zero.
bool FitsBlock(HANDLE heap, const unsigned char* base, std::size_t offset, std::uint32_t bytes) {
    if (!HeapValidate(heap, 0, base)) {
        return false;
    }
    const SIZE_T size = HeapSize(heap, 0, base);
    return size != static_cast<SIZE_T>(-1) && size >= offset + sizeof(std::uint32_t) + bytes + 2;
}

bool InHeapBlock(const unsigned char* prefix, std::uint32_t bytes) {
    // Where the system's allocator puts it first: the process heap, at the
    // offset of this bitness; then every heap at either offset.
    const std::size_t likely = sizeof(void*) == 8 ? sizeof(std::uint32_t) : 0;
    if (FitsBlock(GetProcessHeap(), prefix - likely, likely, bytes)) {
        return true;
    }
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (std::size_t offset : {std::size_t{0}, sizeof(std::uint32_t)}) {
        for (DWORD i = 0; i < count && i < 64; ++i) {
            if (HeapValidate(heaps[i], 0, prefix - offset)) {
                return FitsBlock(heaps[i], prefix - offset, offset, bytes);
            }
        }
    }
    return false;
}

} // namespace

namespace {

struct Copy {
    const void* from;
    void* into;
    std::size_t bytes;
};

void CopyBytes(void* context) {
    const auto* copy = static_cast<const Copy*>(context);
    std::memcpy(copy->into, copy->from, copy->bytes);
}

} // namespace

bool ReadGuarded(const void* from, void* into, std::size_t bytes) {
    Copy copy{from, into, bytes};
    std::string fault;
    return from && InvokeGuarded(&CopyBytes, &copy, fault);
}

QuickInspection InspectQuickly(BSTR text) {
    QuickInspection result;
    if (!text) {
        result.proper = true;
        return result;
    }
    Probe probe;
    probe.prefix = reinterpret_cast<const unsigned char*>(text) - sizeof(std::uint32_t);
    std::string fault;
    if (!InvokeGuarded(&Touch, &probe, fault)) {
        return result;
    }
    if (probe.bytes % 2 == 0) {
        result.text = std::u16string_view(reinterpret_cast<const char16_t*>(text), probe.bytes / 2);
    }
    result.proper =
        probe.bytes % 2 == 0 && probe.terminated && InHeapBlock(probe.prefix, probe.bytes);
    return result;
}

namespace {

struct ArgumentCopy {
    const unsigned char* prefix;
    char16_t* into;
    std::size_t maxUnits;
    std::uint32_t bytes = 0;
    std::size_t copied = 0;
    bool terminated = false;
};

// Runs under the guard: the copy and the read of the zero touch the string
// where the host will, and a fault on either ends it.
void CopyArgument(void* context) {
    auto* copy = static_cast<ArgumentCopy*>(context);
    std::memcpy(&copy->bytes, copy->prefix, sizeof copy->bytes);
    const unsigned char* text = copy->prefix + sizeof(std::uint32_t);
    if (copy->bytes % 2 == 0) {
        const std::size_t units = copy->bytes / 2;
        const std::size_t n = units < copy->maxUnits ? units : copy->maxUnits;
        std::memcpy(copy->into, text, n * sizeof(char16_t));
        copy->copied = n;
    }
    wchar_t zero = 1;
    std::memcpy(&zero, text + copy->bytes, sizeof zero);
    copy->terminated = zero == L'\0';
}

} // namespace

// Copies bytes with the one instruction a fault may stop: returns 1, or 0
// when the handler resumed it at drvspy_quick_copy_failed.
extern "C" int drvspy_quick_copy(void* into, const void* from,
                                 std::size_t bytes) asm("drvspy_quick_copy");
extern "C" char drvspy_quick_copy_at[] asm("drvspy_quick_copy_at");
extern "C" char drvspy_quick_copy_failed[] asm("drvspy_quick_copy_failed");

#if defined(_WIN64)
asm(R"(
    .text
    .globl drvspy_quick_copy
    .def drvspy_quick_copy; .scl 2; .type 32; .endef
    .seh_proc drvspy_quick_copy
drvspy_quick_copy:
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    .seh_endprologue
    movq %rcx, %rdi
    movq %rdx, %rsi
    movq %r8, %rcx
    .globl drvspy_quick_copy_at
drvspy_quick_copy_at:
    rep movsb
    movl $1, %eax
    jmp 1f
    .globl drvspy_quick_copy_failed
drvspy_quick_copy_failed:
    xorl %eax, %eax
1:
    popq %rdi
    popq %rsi
    ret
    .seh_endproc
)");
#else
asm(R"(
    .text
    .globl drvspy_quick_copy
drvspy_quick_copy:
    pushl %esi
    pushl %edi
    movl 12(%esp), %edi
    movl 16(%esp), %esi
    movl 20(%esp), %ecx
    .globl drvspy_quick_copy_at
drvspy_quick_copy_at:
    rep movsb
    movl $1, %eax
    jmp 1f
    .globl drvspy_quick_copy_failed
drvspy_quick_copy_failed:
    xorl %eax, %eax
1:
    popl %edi
    popl %esi
    ret
)");
#endif

namespace {

std::atomic<bool> g_quickCopy{false};

} // namespace

void UseQuickCopy(bool handlerInstalled) {
    g_quickCopy.store(handlerInstalled);
}

bool ResumeQuickCopy(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionAddress != drvspy_quick_copy_at) {
        return false;
    }
#if defined(_WIN64)
    pointers->ContextRecord->Rip = reinterpret_cast<DWORD64>(&drvspy_quick_copy_failed[0]);
#else
    pointers->ContextRecord->Eip = reinterpret_cast<DWORD>(&drvspy_quick_copy_failed[0]);
#endif
    return true;
}

CallbackArgument CopyCallbackArgument(BSTR text, char16_t* into, std::size_t maxUnits,
                                      bool heapCheck) {
    CallbackArgument result;
    if (!text) {
        result.proper = true;
        return result;
    }
    ArgumentCopy copy{reinterpret_cast<const unsigned char*>(text) - sizeof(std::uint32_t), into,
                      maxUnits};
    if (g_quickCopy.load(std::memory_order_relaxed)) {
        // The same reads as CopyArgument, each stopped by a fault alone.
        if (!drvspy_quick_copy(&copy.bytes, copy.prefix, sizeof copy.bytes)) {
            return result;
        }
        const unsigned char* const characters = copy.prefix + sizeof(std::uint32_t);
        if (copy.bytes % 2 == 0) {
            const std::size_t units = copy.bytes / 2;
            const std::size_t n = units < maxUnits ? units : maxUnits;
            if (!drvspy_quick_copy(into, characters, n * sizeof(char16_t))) {
                return result;
            }
            copy.copied = n;
        }
        wchar_t zero = 1;
        if (!drvspy_quick_copy(&zero, characters + copy.bytes, sizeof zero)) {
            return result;
        }
        copy.terminated = zero == L'\0';
    } else {
        std::string fault;
        if (!InvokeGuarded(&CopyArgument, &copy, fault)) {
            return result;
        }
    }
    result.copied = copy.copied;
    result.proper = copy.bytes % 2 == 0 && copy.terminated &&
                    (!heapCheck || InHeapBlock(copy.prefix, copy.bytes));
    return result;
}
