#include "spy/standin/Thunks.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace spy {
namespace {

// One block per process, kept from load to load (a host may load and unload
// the driver thousands of times): a page of code, executable and read-only
// once written, and a page of what it jumps through. Each load takes a
// callback slot whose vendor is gone; the FreeLibrary thunk serves the load
// of the moment (a process has the stand-in loaded once at most).
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSlots = 128;
constexpr std::size_t kThunkBytes = 16;
constexpr std::size_t kReturnAt = kSlots * kThunkBytes;
constexpr std::size_t kFreeLibraryAt = kReturnAt + 16;
constexpr std::uint32_t kMagic = 0x54555448; // marks the block as ours

struct Slot {
    void* volatile callback;
    // The vendor's base while it may still call this slot's thunk; 0: free.
    std::uintptr_t vendorBase;
};

struct Targets {
    std::uint32_t magic;
    DWORD pid;
    void* volatile beforeFreeLibrary;
    void* volatile realFreeLibrary;
    Slot slots[kSlots];
#ifdef _WIN64
    // How the system unwinds through the FreeLibrary thunk while it calls
    // beforeFreeLibrary: its frame is a pushed register and 32 bytes.
    RUNTIME_FUNCTION function;
    struct {
        unsigned char versionAndFlags, prologSize, codes, frame;
        unsigned char code[2][2];
    } unwind;
#endif
};
static_assert(sizeof(Targets) <= kPage);

// Where the next load finds the block: the process's environment, which
// its children inherit (they check the process id in the block before
// trusting it).
constexpr const wchar_t* kVariable = L"DRVSPY_STANDIN_THUNKS";

unsigned char* g_code = nullptr;
Targets* g_targets = nullptr;
std::size_t g_slot = kSlots;

class CodeWriter {
public:
    explicit CodeWriter(unsigned char* at) : at_(at) {}
    void Bytes(std::initializer_list<unsigned char> bytes) {
        for (unsigned char b : bytes) {
            *at_++ = b;
        }
    }
    // An indirect call or jump through target: rip-relative on 64-bit,
    // absolute on 32-bit.
    void Through(std::initializer_list<unsigned char> opcode, void* volatile* target) {
        Bytes(opcode);
#ifdef _WIN64
        const auto next = reinterpret_cast<std::intptr_t>(at_) + 4;
        const auto displacement =
            static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(target) - next);
#else
        const auto displacement =
            static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(target));
#endif
        std::memcpy(at_, &displacement, sizeof displacement);
        at_ += sizeof displacement;
    }

private:
    unsigned char* at_;
};

// The block an earlier load of this process left, when there is one.
unsigned char* FoundBlock() {
    wchar_t text[32] = {};
    if (GetEnvironmentVariableW(kVariable, text, 32) == 0) {
        return nullptr;
    }
    auto* block =
        reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(wcstoull(text, nullptr, 16)));
    MEMORY_BASIC_INFORMATION info{};
    if (!block || VirtualQuery(block + kPage, &info, sizeof info) != sizeof info ||
        info.State != MEM_COMMIT || info.Type != MEM_PRIVATE || info.Protect != PAGE_READWRITE) {
        return nullptr;
    }
    const auto* targets = reinterpret_cast<const Targets*>(block + kPage);
    return targets->magic == kMagic && targets->pid == GetCurrentProcessId() ? block : nullptr;
}

unsigned char* NewBlock() {
    auto* block = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!block) {
        return nullptr;
    }
    auto* targets = reinterpret_cast<Targets*>(block + kPage);
    targets->magic = kMagic;
    targets->pid = GetCurrentProcessId();
    for (std::size_t i = 0; i < kSlots; ++i) {
        // jmp [slot's callback]
        CodeWriter(block + i * kThunkBytes).Through({0xFF, 0x25}, &targets->slots[i].callback);
    }
    // What beforeFreeLibrary becomes between loads: returns at once (on
    // 32-bit taking its stdcall argument off the stack).
#ifdef _WIN64
    CodeWriter(block + kReturnAt).Bytes({0xC3});
#else
    CodeWriter(block + kReturnAt).Bytes({0xC2, 0x04, 0x00});
#endif
    targets->beforeFreeLibrary = block + kReturnAt;
    // FreeLibrary: beforeFreeLibrary(module), then a jump (not a call) to
    // the real one, so that nothing of ours is on the stack while it runs.
    CodeWriter free(block + kFreeLibraryAt);
#ifdef _WIN64
    free.Bytes({0x51});                   // push rcx: the module, and the stack aligned
    free.Bytes({0x48, 0x83, 0xEC, 0x20}); // sub rsp, 32: the callee's home space
    free.Through({0xFF, 0x15}, &targets->beforeFreeLibrary);
    free.Bytes({0x48, 0x83, 0xC4, 0x20}); // add rsp, 32
    free.Bytes({0x59});                   // pop rcx
#else
    free.Bytes({0xFF, 0x74, 0x24, 0x04}); // push [esp+4]: the module again
    free.Through({0xFF, 0x15}, &targets->beforeFreeLibrary);
#endif
    free.Through({0xFF, 0x25}, &targets->realFreeLibrary);
#ifdef _WIN64
    // Version 1; the prolog's 5 bytes: at 5 the 32 bytes (a small
    // allocation of 8 * (3 + 1)), at 1 the push of RCX (register 1).
    targets->unwind = {1, 5, 2, 0, {{5, 0x32}, {1, 0x10}}};
    targets->function.BeginAddress = static_cast<DWORD>(kFreeLibraryAt);
    targets->function.EndAddress = static_cast<DWORD>(kFreeLibraryAt + 32);
    targets->function.UnwindData =
        static_cast<DWORD>(reinterpret_cast<unsigned char*>(&targets->unwind) - block);
    RtlAddFunctionTable(&targets->function, 1, reinterpret_cast<DWORD64>(block));
#endif
    DWORD old = 0;
    if (!VirtualProtect(block, kPage, PAGE_EXECUTE_READ, &old)) {
        VirtualFree(block, 0, MEM_RELEASE);
        return nullptr;
    }
    FlushInstructionCache(GetCurrentProcess(), block, kPage);
    wchar_t text[32];
    swprintf(text, 32, L"%llx",
             static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block)));
    SetEnvironmentVariableW(kVariable, text);
    return block;
}

// A slot no vendor can call any more: free, or its vendor is unloaded now
// (no module at its base; one loaded there since keeps the slot, to be safe).
bool Reusable(const Slot& slot) {
    HMODULE module = nullptr;
    return slot.vendorBase == 0 ||
           !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(slot.vendorBase), &module);
}

} // namespace

bool MakeThunks(void* callback, void* beforeFreeLibrary, void* realFreeLibrary) {
    unsigned char* block = FoundBlock();
    if (!block) {
        block = NewBlock();
    }
    if (!block) {
        return false;
    }
    auto* targets = reinterpret_cast<Targets*>(block + kPage);
    std::size_t slot = 0;
    while (slot < kSlots && !Reusable(targets->slots[slot])) {
        ++slot;
    }
    if (slot == kSlots) {
        return false;
    }
    targets->slots[slot].callback = callback;
    targets->slots[slot].vendorBase = 0;
    targets->realFreeLibrary = realFreeLibrary;
    targets->beforeFreeLibrary = beforeFreeLibrary;
    g_code = block;
    g_targets = targets;
    g_slot = slot;
    return true;
}

void* CallbackThunk() {
    return g_code ? g_code + g_slot * kThunkBytes : nullptr;
}

void* FreeLibraryThunk() {
    return g_code && g_targets->realFreeLibrary ? g_code + kFreeLibraryAt : nullptr;
}

void EndThunks(void* hostCallback, std::uintptr_t vendorBase) {
    if (!g_code) {
        return;
    }
    Slot& slot = g_targets->slots[g_slot];
    slot.callback = hostCallback;
    // The vendor given this slot's thunk may still call it while it stays
    // loaded; a later load takes the slot once it is gone.
    slot.vendorBase = hostCallback ? vendorBase : 0;
    g_targets->beforeFreeLibrary = g_code + kReturnAt;
    g_code = nullptr;
    g_targets = nullptr;
}

} // namespace spy
