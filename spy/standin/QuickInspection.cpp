#include "spy/standin/QuickInspection.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/Guard.h"

// Copies bytes with two loads a fault may stop (a word at a time, then the
// bytes left): returns 1, or 0 when the handler resumed it at
// drvspy_quick_copy_failed. Not the string instructions: the texts are a few
// dozen bytes, for which those take longer to start than to finish. A leaf
// using only scratch registers, so that resuming needs nothing restored.
extern "C" int drvspy_quick_copy(void* into, const void* from,
                                 std::size_t bytes) asm("drvspy_quick_copy");
extern "C" char drvspy_quick_copy_load[] asm("drvspy_quick_copy_load");
extern "C" char drvspy_quick_copy_load_words[] asm("drvspy_quick_copy_load_words");
extern "C" char drvspy_quick_copy_failed[] asm("drvspy_quick_copy_failed");

namespace {

std::atomic<bool> g_quickCopy{false};

bool QuickCopy() {
    return g_quickCopy.load(std::memory_order_relaxed);
}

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
    // Asked about a pointer that is not its block, a heap set up for
    // debugging (page heap, heap checks) stops at a breakpoint when a
    // debugger is there: the heap is then not asked, and the text counts by
    // its prefix and zero alone.
    if (IsDebuggerPresent()) {
        return true;
    }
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
    if (QuickCopy()) {
        return from && drvspy_quick_copy(into, from, bytes);
    }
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
    if (QuickCopy()) {
        // The same reads as Touch, each stopped by a fault alone.
        if (!drvspy_quick_copy(&probe.bytes, probe.prefix, sizeof probe.bytes)) {
            return result;
        }
        const auto* characters = reinterpret_cast<const unsigned char*>(text);
        const unsigned char* end = characters + probe.bytes;
        for (std::uintptr_t page = reinterpret_cast<std::uintptr_t>(characters) & ~(kPage - 1);
             page < reinterpret_cast<std::uintptr_t>(end); page += kPage) {
            unsigned char byte = 0;
            const void* at = page < reinterpret_cast<std::uintptr_t>(characters)
                                 ? static_cast<const void*>(characters)
                                 : reinterpret_cast<const void*>(page);
            if (!drvspy_quick_copy(&byte, at, 1)) {
                return result;
            }
        }
        wchar_t zero = 1;
        if (!drvspy_quick_copy(&zero, end, sizeof zero)) {
            return result;
        }
        probe.terminated = zero == L'\0';
    } else {
        std::string fault;
        if (!InvokeGuarded(&Touch, &probe, fault)) {
            return result;
        }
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

#if defined(_WIN64)
asm(R"(
    .text
    .globl drvspy_quick_copy
    .def drvspy_quick_copy; .scl 2; .type 32; .endef
drvspy_quick_copy:
    cmpq $8, %r8
    jb 3f
1:
    .globl drvspy_quick_copy_load_words
drvspy_quick_copy_load_words:
    movq (%rdx), %rax
    movq %rax, (%rcx)
    addq $8, %rdx
    addq $8, %rcx
    subq $8, %r8
    cmpq $8, %r8
    jae 1b
3:
    testq %r8, %r8
    jz 2f
4:
    .globl drvspy_quick_copy_load
drvspy_quick_copy_load:
    movzbl (%rdx), %eax
    movb %al, (%rcx)
    incq %rdx
    incq %rcx
    decq %r8
    jnz 4b
2:
    movl $1, %eax
    ret
    .globl drvspy_quick_copy_failed
drvspy_quick_copy_failed:
    xorl %eax, %eax
    ret
)");
#else
asm(R"(
    .text
    .globl drvspy_quick_copy
drvspy_quick_copy:
    movl 4(%esp), %ecx
    movl 8(%esp), %edx
    cmpl $4, 12(%esp)
    jb 3f
1:
    .globl drvspy_quick_copy_load_words
drvspy_quick_copy_load_words:
    movl (%edx), %eax
    movl %eax, (%ecx)
    addl $4, %edx
    addl $4, %ecx
    subl $4, 12(%esp)
    cmpl $4, 12(%esp)
    jae 1b
3:
    cmpl $0, 12(%esp)
    je 2f
4:
    .globl drvspy_quick_copy_load
drvspy_quick_copy_load:
    movzbl (%edx), %eax
    movb %al, (%ecx)
    incl %edx
    incl %ecx
    decl 12(%esp)
    jnz 4b
2:
    movl $1, %eax
    ret
    .globl drvspy_quick_copy_failed
drvspy_quick_copy_failed:
    xorl %eax, %eax
    ret
)");
#endif

void UseQuickCopy(bool handlerInstalled) {
    g_quickCopy.store(handlerInstalled);
}

bool ResumeQuickCopy(EXCEPTION_POINTERS* pointers) {
    const void* const at = pointers->ExceptionRecord->ExceptionAddress;
    if (at != drvspy_quick_copy_load && at != drvspy_quick_copy_load_words) {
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
    if (QuickCopy()) {
        // The same reads as CopyArgument, each stopped by a fault alone.
        if (!drvspy_quick_copy(&copy.bytes, copy.prefix, sizeof copy.bytes)) {
            return result;
        }
        const unsigned char* const characters = copy.prefix + sizeof(std::uint32_t);
        wchar_t zero = 1;
        if (copy.bytes % 2 == 0 && copy.bytes / 2 < maxUnits) {
            // The characters and the zero after them in one go.
            const std::size_t units = copy.bytes / 2;
            if (!drvspy_quick_copy(into, characters, (units + 1) * sizeof(char16_t))) {
                return result;
            }
            copy.copied = units;
            zero = static_cast<wchar_t>(into[units]);
        } else {
            if (copy.bytes % 2 == 0) {
                if (!drvspy_quick_copy(into, characters, maxUnits * sizeof(char16_t))) {
                    return result;
                }
                copy.copied = maxUnits;
            }
            if (!drvspy_quick_copy(&zero, characters + copy.bytes, sizeof zero)) {
                return result;
            }
        }
        copy.terminated = zero == L'\0';
    } else {
        std::string fault;
        if (!InvokeGuarded(&CopyArgument, &copy, fault)) {
            return result;
        }
    }
    result.copied = copy.copied;
    result.filled = copy.copied == maxUnits && copy.bytes / 2 >= maxUnits;
    result.proper = copy.bytes % 2 == 0 && copy.terminated &&
                    (!heapCheck || InHeapBlock(copy.prefix, copy.bytes));
    return result;
}
