#pragma once
// Portable: no Windows header may be included here.
// What a file's headers say before anything loads it: whether it is a PE
// DLL and for which machine.
#include <cstdint>
#include <string>
#include <string_view>

enum class PeKind {
    NotPe,  // no MZ/PE signatures, truncated or inconsistent headers
    NotDll, // a PE image without the DLL flag (a program)
    Dll,
};

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;

struct PeInfo {
    PeKind kind = PeKind::NotPe;
    std::uint16_t machine = 0;  // IMAGE_FILE_HEADER.Machine when kind != NotPe
    std::string problem;        // why kind is NotPe, for the message
    std::uint32_t linkTime = 0; // IMAGE_FILE_HEADER.TimeDateStamp: seconds since 1970, UTC
};

// head: the file's first bytes (the caller reads up to 64 KiB); a header
// beyond them is NotPe.
PeInfo ReadPeHeader(std::string_view head);

// "32-bit", "64-bit", the common name of the other machines a DLL may be
// built for ("ARM64", "ARM", "IA-64"), else "machine 0x01F0".
std::string MachineName(std::uint16_t machine);

// What a technician whose driver has the other x86 bitness must run
// instead, named as they have it, from the package or from a build: "this
// driver is 32-bit: use the 32-bit DrvSpy.exe (from DrvTest-1.0.0-win32.zip,
// or dist\win32 in a build)". Empty for a machine that is not x86.
std::string OtherBitnessAdvice(std::uint16_t machine, std::string_view exe,
                               std::string_view version);
