#pragma once
// The calling thread's environment block, read and written in place where
// TlsGetValue, GetLastError and GetCurrentThreadId read it. Every call and
// every callback of the host pass through several of them, and under Wine
// each is a call through two libraries, which costs more than the read. The
// offsets are the block's layout for each bitness, which the system keeps
// for every program that reads it this way.
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace spy {

inline unsigned char* ThreadBlock() {
    void* block;
#ifdef _WIN64
    asm("movq %%gs:0x30, %0" : "=r"(block));
#else
    asm("movl %%fs:0x18, %0" : "=r"(block));
#endif
    return static_cast<unsigned char*>(block);
}

#ifdef _WIN64
inline constexpr std::size_t kThreadIdAt = 0x48;
inline constexpr std::size_t kLastErrorAt = 0x68;
inline constexpr std::size_t kTlsSlotsAt = 0x1480;
#else
inline constexpr std::size_t kThreadIdAt = 0x24;
inline constexpr std::size_t kLastErrorAt = 0x34;
inline constexpr std::size_t kTlsSlotsAt = 0xe10;
#endif

// The first 64 slots of TlsAlloc.
inline void** ThreadSlots() {
    return reinterpret_cast<void**>(ThreadBlock() + kTlsSlotsAt);
}

inline DWORD ThreadLastError() {
    return *reinterpret_cast<volatile DWORD*>(ThreadBlock() + kLastErrorAt);
}

inline void SetThreadLastError(DWORD error) {
    *reinterpret_cast<volatile DWORD*>(ThreadBlock() + kLastErrorAt) = error;
}

inline DWORD ThreadId() {
    return static_cast<DWORD>(*reinterpret_cast<std::uintptr_t*>(ThreadBlock() + kThreadIdAt));
}

} // namespace spy
