/*
 * Validates a PE file's headers step by step from its first bytes and names the first thing that
 * disqualifies the file. Every check reads only bytes that Holds has confirmed, so a short head
 * ends as NotPe with a message rather than a read past its end. The remaining functions turn
 * machine codes into words for those messages.
 */
#include "contract/PeImage.h"

namespace {

constexpr std::size_t kPeOffsetField = 0x3C; // e_lfanew in the MS-DOS header
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
// The optional header up to NumberOfRvaAndSizes; a loader reads all of it.
constexpr std::uint16_t kMinOptionalPe32 = 96;
constexpr std::uint16_t kMinOptionalPe32Plus = 112;
constexpr std::uint16_t kFileDll = 0x2000;

constexpr const char* kTooShort = "the file is too short for a PE header";

std::uint16_t Read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t Read32(std::string_view bytes, std::size_t at) {
    return Read16(bytes, at) | static_cast<std::uint32_t>(Read16(bytes, at + 2)) << 16;
}

// Produces uppercase hex, left-padded with zeros to minDigits: Hex(0x14C, 4) gives "0x014C".
// Hex(0) gives "0x0", because the loop runs at least once.
std::string Hex(std::uint32_t value, int minDigits = 1) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0 || static_cast<int>(digits.size()) < minDigits);
    return "0x" + digits;
}

// machine and linkTime stay 0 for a file that is not PE.
PeInfo NotPe(std::string problem) {
    return {PeKind::NotPe, 0, std::move(problem)};
}

// Whether head holds count bytes from at, without overflowing on a hostile offset.
bool Holds(std::string_view head, std::size_t at, std::size_t count) {
    return at <= head.size() && head.size() - at >= count;
}

} // namespace

PeInfo ReadPeHeader(std::string_view head) {
    if (head.size() < 2) {
        return NotPe(kTooShort);
    }
    if (head.substr(0, 2) != "MZ") {
        return NotPe("no MZ signature: not a Windows program or library");
    }
    if (!Holds(head, kPeOffsetField, 4)) {
        return NotPe(kTooShort);
    }
    const std::uint32_t peOffset = Read32(head, kPeOffsetField);
    if (peOffset % 4 != 0) {
        return NotPe("the PE header offset " + Hex(peOffset) + " is not a multiple of 4");
    }
    // The signature, the file header and the optional header's magic.
    if (!Holds(head, peOffset, 4 + kFileHeaderSize + 2)) {
        return NotPe(kTooShort);
    }
    // The signature is four bytes, two of them NUL, so the literal needs its explicit length.
    if (head.substr(peOffset, 4) != std::string_view("PE\0\0", 4)) {
        return NotPe("no PE signature at offset " + Hex(peOffset) +
                     ": an MS-DOS or 16-bit program, not a Windows library");
    }
    // In the file header, Machine sits at 0, NumberOfSections at 2, SizeOfOptionalHeader at 16 and
    // Characteristics at 18. TimeDateStamp, at 4, is read last.
    const std::size_t fileHeader = peOffset + 4;
    const std::uint16_t machine = Read16(head, fileHeader);
    const std::uint16_t sections = Read16(head, fileHeader + 2);
    const std::uint16_t optionalSize = Read16(head, fileHeader + 16);
    const std::uint16_t characteristics = Read16(head, fileHeader + 18);
    const std::size_t optionalHeader = fileHeader + kFileHeaderSize;
    // The magic's two bytes are already known to be in head, but an optional header declared
    // shorter than them has no magic to trust.
    if (optionalSize < 2) {
        return NotPe("no optional header: an object file, not a program or library");
    }
    const std::uint16_t magic = Read16(head, optionalHeader);
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) {
        return NotPe("unknown optional header magic " + Hex(magic) + " (PE32 has " +
                     Hex(kMagicPe32) + ", PE32+ " + Hex(kMagicPe32Plus) + ")");
    }
    const char* format = magic == kMagicPe32 ? "PE32" : "PE32+";
    // A PE32 header declared as 90 bytes fails here with "the PE32 optional header is 90 bytes
    // long, less than its 96".
    const std::uint16_t minOptional = magic == kMagicPe32 ? kMinOptionalPe32 : kMinOptionalPe32Plus;
    if (optionalSize < minOptional) {
        return NotPe("the " + std::string(format) + " optional header is " +
                     std::to_string(optionalSize) + " bytes long, less than its " +
                     std::to_string(minOptional));
    }
    // A patched or damaged file can claim one bitness in the file header and
    // have the layout of the other; loading it would fail in confusing ways.
    if ((machine == kMachineI386 && magic != kMagicPe32) ||
        (machine == kMachineAmd64 && magic != kMagicPe32Plus)) {
        return NotPe("the header says " + MachineName(machine) + " (machine " + Hex(machine, 4) +
                     ") but the optional header is " + format);
    }
    // This covers everything ReadPeFile later rereads without checking: the whole optional header
    // and every section header. Two sections after a 224-byte optional header need 224 + 80 bytes
    // from optionalHeader.
    if (!Holds(head, optionalHeader, optionalSize + std::size_t{sections} * kSectionHeaderSize)) {
        return NotPe(kTooShort);
    }
    // 0x2000 is the file header's DLL flag; any image without it counts as a program.
    return {characteristics & kFileDll ? PeKind::Dll : PeKind::NotDll,
            machine,
            {},
            Read32(head, fileHeader + 4)};
}

std::string OtherBitnessAdvice(std::uint16_t machine, std::string_view exe,
                               std::string_view version) {
    // The advice applies only between the two x86 bitnesses, so other machines get an empty
    // string.
    if (machine != kMachineI386 && machine != kMachineAmd64) {
        return {};
    }
    const std::string bits = machine == kMachineI386 ? "32" : "64";
    const std::string arch = machine == kMachineI386 ? "win32" : "win64";
    // bits and arch follow the driver's own machine, naming the build that matches it; exe and
    // version are inserted as given.
    return "this driver is " + bits + "-bit: use the " + bits + "-bit " + std::string(exe) +
           " (from DrvTest-" + std::string(version) + "-" + arch + ".zip, or dist\\" + arch +
           " in a build)";
}

std::string MachineName(std::uint16_t machine) {
    switch (machine) {
    case kMachineI386:
        return "32-bit";
    case kMachineAmd64:
        return "64-bit";
    case 0xAA64:
        return "ARM64";
    case 0x01C4:
        return "ARM";
    case 0x0200:
        return "IA-64";
    default:
        // The machine code is padded to four hex digits, like the constants above.
        return "machine " + Hex(machine, 4);
    }
}
