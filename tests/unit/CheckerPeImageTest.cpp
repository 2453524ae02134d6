/*
 * Tests ReadPeHeader, MachineName and OtherBitnessAdvice against PE headers built byte by byte
 * and, on Windows, against real files. PeBytes lays out a minimal header set for a given machine,
 * optional-header magic and characteristics. Its chainable Put, Put16, Put32 and CutTo then
 * overwrite or truncate one spot, so each table row differs from a valid image in one place.
 * Results are compared on kind, machine and problem text, with machine 0 expected whenever the
 * kind is NotPe. A second test truncates valid headers at every length and requires each prefix to
 * be NotPe with a reason.
 */
#include "contract/PeImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The signature sits at 0x80, a multiple of 4, past the 64-byte MS-DOS header that CutTo(0x40)
// keeps on its own.
constexpr std::uint32_t kPeOffset = 0x80;
// These are the only two magics the reader accepts: a value such as 0x107 is reported as unknown,
// and each magic must agree with the machine's bitness.
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kDllCharacteristics = 0x2102; // DLL, 32-bit words, executable
// The same flags without the 0x2000 bit that kDllCharacteristics adds, so the image reads as
// NotDll.
constexpr std::uint16_t kExeCharacteristics = 0x0102;

// The headers of a PE image, as small as a loader would still read them:
// MS-DOS header, signature, file header, optional header, one section header.
class PeBytes {
public:
    PeBytes(std::uint16_t machine, std::uint16_t magic, std::uint16_t characteristics) {
        // The size field carries 240 bytes for PE32+ and 224 for PE32. So Dll64 takes 0x80 + 4 +
        // 20 + 240 + 40 = 432 bytes and Dll32 takes 416; every byte not written below stays zero.
        const std::uint16_t optionalSize = magic == kMagicPe32Plus ? 240 : 224;
        bytes_.assign(kPeOffset + 4 + 20 + optionalSize + 40, '\0');
        bytes_[0] = 'M';
        bytes_[1] = 'Z';
        // The 32-bit word at 0x3C gives the signature's offset; the unaligned, far and wrapping
        // rows overwrite only this word.
        Put32(0x3C, kPeOffset);
        bytes_.replace(kPeOffset, 2, "PE");
        // Offsets are relative to the signature. The file header starts at +4, so machine is at
        // +4, section count at +6, optional-header size at +20 and characteristics at +22; the
        // optional header starts at +24 with its magic.
        Put16(kPeOffset + 4, machine);
        Put16(kPeOffset + 6, 1); // sections
        Put16(kPeOffset + 20, optionalSize);
        Put16(kPeOffset + 22, characteristics);
        Put16(kPeOffset + 24, magic);
        // The one section header follows the optional header, and only its name is written; "cut
        // inside the section table" ends one byte short of its 40 bytes.
        bytes_.replace(kPeOffset + 24 + optionalSize, 5, ".text");
    }

    // Writes little-endian and returns *this, so a temporary can be patched and read in one
    // expression, as in Dll64().Put16(...).Bytes().
    PeBytes& Put16(std::size_t at, std::uint16_t value) {
        bytes_[at] = static_cast<char>(value & 0xFF);
        bytes_[at + 1] = static_cast<char>(value >> 8);
        return *this;
    }
    PeBytes& Put32(std::size_t at, std::uint32_t value) {
        Put16(at, static_cast<std::uint16_t>(value & 0xFFFF));
        return Put16(at + 2, static_cast<std::uint16_t>(value >> 16));
    }
    // Overwrites text.size() bytes in place without changing the length, so std::string("NE\0\0",
    // 4) replaces four bytes, zeros included.
    PeBytes& Put(std::size_t at, std::string_view text) {
        bytes_.replace(at, text.size(), text);
        return *this;
    }
    PeBytes& CutTo(std::size_t size) {
        bytes_.resize(size);
        return *this;
    }
    std::string Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

PeBytes Dll64() {
    return PeBytes(kMachineAmd64, kMagicPe32Plus, kDllCharacteristics);
}
PeBytes Dll32() {
    return PeBytes(kMachineI386, kMagicPe32, kDllCharacteristics);
}

const char* KindName(PeKind kind) {
    switch (kind) {
    case PeKind::NotPe:
        return "NotPe";
    case PeKind::NotDll:
        return "NotDll";
    case PeKind::Dll:
        return "Dll";
    }
    return "?";
}

// "offset that would wrap" stores 0xFFFFFFFC, so adding header sizes to it in 32-bit arithmetic
// wraps, and the reader must still answer too short. "more sections than bytes" makes 0xFFFF
// section headers claim far more than the buffer holds.
TEST(ReadPeHeader, TellsDllsFromProgramsAndExplainsWhatIsNotPe) {
    struct Case {
        const char* name;
        std::string head;
        PeKind kind;
        std::uint16_t machine;
        const char* problem;
    };
    const char* tooShort = "the file is too short for a PE header";
    const Case cases[] = {
        {"64-bit DLL", Dll64().Bytes(), PeKind::Dll, kMachineAmd64, ""},
        {"32-bit DLL", Dll32().Bytes(), PeKind::Dll, kMachineI386, ""},
        {"32-bit program", PeBytes(kMachineI386, kMagicPe32, kExeCharacteristics).Bytes(),
         PeKind::NotDll, kMachineI386, ""},
        {"64-bit program", PeBytes(kMachineAmd64, kMagicPe32Plus, 0x0022).Bytes(), PeKind::NotDll,
         kMachineAmd64, ""},
        {"ARM64 DLL", PeBytes(0xAA64, kMagicPe32Plus, kDllCharacteristics).Bytes(), PeKind::Dll,
         0xAA64, ""},
        {"headers followed by more", Dll64().Bytes() + std::string(5000, 'x'), PeKind::Dll,
         kMachineAmd64, ""},
        {"empty file", "", PeKind::NotPe, 0, tooShort},
        {"one byte", "M", PeKind::NotPe, 0, tooShort},
        {"text file", "Inloggad\r\n", PeKind::NotPe, 0,
         "no MZ signature: not a Windows program or library"},
        {"ZM", Dll64().Put(0, "ZM").Bytes(), PeKind::NotPe, 0,
         "no MZ signature: not a Windows program or library"},
        {"MZ alone", "MZ", PeKind::NotPe, 0, tooShort},
        {"MS-DOS header only", Dll64().CutTo(0x40).Bytes(), PeKind::NotPe, 0, tooShort},
        {"offset not aligned", Dll64().Put32(0x3C, 0x82).Bytes(), PeKind::NotPe, 0,
         "the PE header offset 0x82 is not a multiple of 4"},
        {"offset beyond the bytes", Dll64().Put32(0x3C, 0x10000).Bytes(), PeKind::NotPe, 0,
         tooShort},
        {"offset that would wrap", Dll64().Put32(0x3C, 0xFFFFFFFC).Bytes(), PeKind::NotPe, 0,
         tooShort},
        {"no PE signature", Dll64().Put(kPeOffset, "PX").Bytes(), PeKind::NotPe, 0,
         "no PE signature at offset 0x80: an MS-DOS or 16-bit program, not a Windows library"},
        {"16-bit program", Dll64().Put(kPeOffset, std::string("NE\0\0", 4)).Bytes(), PeKind::NotPe,
         0, "no PE signature at offset 0x80: an MS-DOS or 16-bit program, not a Windows library"},
        {"cut inside the file header", Dll64().CutTo(kPeOffset + 10).Bytes(), PeKind::NotPe, 0,
         tooShort},
        {"cut inside the optional header", Dll64().CutTo(kPeOffset + 24 + 100).Bytes(),
         PeKind::NotPe, 0, tooShort},
        {"cut inside the section table", Dll64().CutTo(kPeOffset + 24 + 240 + 39).Bytes(),
         PeKind::NotPe, 0, tooShort},
        {"more sections than bytes", Dll64().Put16(kPeOffset + 6, 0xFFFF).Bytes(), PeKind::NotPe, 0,
         tooShort},
        {"no optional header", Dll64().Put16(kPeOffset + 20, 0).Bytes(), PeKind::NotPe, 0,
         "no optional header: an object file, not a program or library"},
        {"unknown magic", Dll64().Put16(kPeOffset + 24, 0x107).Bytes(), PeKind::NotPe, 0,
         "unknown optional header magic 0x107 (PE32 has 0x10B, PE32+ 0x20B)"},
        {"optional header too small", Dll32().Put16(kPeOffset + 20, 64).Bytes(), PeKind::NotPe, 0,
         "the PE32 optional header is 64 bytes long, less than its 96"},
        {"PE32+ optional header too small", Dll64().Put16(kPeOffset + 20, 96).Bytes(),
         PeKind::NotPe, 0, "the PE32+ optional header is 96 bytes long, less than its 112"},
        // A 64-bit file patched to say 32-bit in one place only, and back.
        {"i386 with PE32+", Dll64().Put16(kPeOffset + 4, kMachineI386).Bytes(), PeKind::NotPe, 0,
         "the header says 32-bit (machine 0x014C) but the optional header is PE32+"},
        {"amd64 with PE32", Dll64().Put16(kPeOffset + 24, kMagicPe32).Bytes(), PeKind::NotPe, 0,
         "the header says 64-bit (machine 0x8664) but the optional header is PE32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeInfo info = ReadPeHeader(c.head);
        EXPECT_STREQ(KindName(info.kind), KindName(c.kind));
        EXPECT_EQ(info.machine, c.machine);
        EXPECT_EQ(info.problem, c.problem);
    }
}

// Each prefix, from 0 bytes up to one short of the full headers, must be NotPe with a non-empty
// reason; ASSERT stops at the first bad length and prints it.
TEST(ReadPeHeader, EveryCutOfTheHeadersIsNotPe) {
    for (const std::string& full : {Dll64().Bytes(), Dll32().Bytes()}) {
        // The untruncated image must read as a DLL, so any NotPe below comes from the cut alone.
        ASSERT_EQ(ReadPeHeader(full).kind, PeKind::Dll);
        for (std::size_t size = 0; size < full.size(); ++size) {
            const PeInfo info = ReadPeHeader(std::string_view(full).substr(0, size));
            ASSERT_EQ(info.kind, PeKind::NotPe) << size << " of " << full.size() << " bytes";
            ASSERT_FALSE(info.problem.empty()) << size;
        }
    }
}

// Known x86 machines give their bitness and some others a name. Any other value gives "machine 0x"
// with four upper-case hex digits, zero-padded, as 0x01F0 and 0x0000 show.
TEST(MachineName, NamesTheBitnessOrTheMachine) {
    struct Case {
        std::uint16_t machine;
        const char* expected;
    };
    const Case cases[] = {
        {kMachineI386, "32-bit"},   {kMachineAmd64, "64-bit"},
        {0xAA64, "ARM64"},          {0x01C4, "ARM"},
        {0x0200, "IA-64"},          {0x1234, "machine 0x1234"},
        {0x01F0, "machine 0x01F0"}, {0x0000, "machine 0x0000"},
        {0xFFFF, "machine 0xFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MachineName(c.machine), c.expected) << c.machine;
    }
}

// The advice builds the package name from the version and from win32 or win64, and names the
// matching build folder; a machine of neither bitness gets an empty string.
TEST(OtherBitnessAdvice, NamesTheProgramOfTheDriversBitnessInThePackageAndTheBuild) {
    EXPECT_EQ(OtherBitnessAdvice(kMachineI386, "DrvSpy.exe", "1.2.3"),
              "this driver is 32-bit: use the 32-bit DrvSpy.exe (from DrvTest-1.2.3-win32.zip, or "
              "dist\\win32 in a build)");
    EXPECT_EQ(OtherBitnessAdvice(kMachineAmd64, "DrvCheck.exe", "1.2.3"),
              "this driver is 64-bit: use the 64-bit DrvCheck.exe (from DrvTest-1.2.3-win64.zip, "
              "or dist\\win64 in a build)");
    // Neither package helps with another machine: the caller says so itself.
    EXPECT_EQ(OtherBitnessAdvice(0xAA64, "DrvCheck.exe", "1.2.3"), "");
}

#ifdef _WIN32
// Reads at most the first 64 KiB in binary mode, and gcount trims the buffer to what arrived. So a
// shorter file gives exactly its bytes, and a file that cannot be opened gives an empty string.
std::string HeadOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string head(64 * 1024, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    return head;
}

// The linker's headers, not ours: this test program and a system DLL of the
// same bitness.
TEST(ReadPeHeader, ReadsRealFiles) {
    // The test binary's pointer size fixes the machine that both files must carry.
    const std::uint16_t ownMachine = sizeof(void*) == 8 ? kMachineAmd64 : kMachineI386;

    char exe[MAX_PATH] = {};
    // A null module handle asks for this executable's own path; a return of 0 means the call
    // failed.
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0U);
    const PeInfo program = ReadPeHeader(HeadOf(exe));
    EXPECT_STREQ(KindName(program.kind), "NotDll") << exe << ": " << program.problem;
    EXPECT_EQ(program.machine, ownMachine);

    char system[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0U);
    const std::string kernel32 = std::string(system) + "\\kernel32.dll";
    const PeInfo dll = ReadPeHeader(HeadOf(kernel32));
    EXPECT_STREQ(KindName(dll.kind), "Dll") << kernel32 << ": " << dll.problem;
    EXPECT_EQ(dll.machine, ownMachine);
}
#endif

} // namespace
