/*
 * Reads a PE file's section table and export table from its bytes alone, mapping each relative
 * virtual address to a file offset as a loader would. ReadPeFile first lets ReadPeHeader validate
 * the headers. It then rereads the fields it needs, builds an Image from the section table and
 * walks the export directory's three arrays. Every read goes through Holds or Image, so a damaged
 * table ends the walk with a problem rather than a read past the end. The exports come out sorted
 * by ordinal, with named entries and ordinal-only entries together.
 */
#include "contract/PeExports.h"

#include <algorithm>

namespace {

constexpr std::size_t kPeOffsetField = 0x3C;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kExportDirectorySize = 40;
constexpr std::uint16_t kMagicPe32 = 0x10B;
// A DLL of ours has nine; a table claiming more than this is damaged, and
// would otherwise make the reader walk millions of entries.
constexpr std::uint32_t kMostExports = 65536;

std::uint16_t Read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t Read32(std::string_view bytes, std::size_t at) {
    return Read16(bytes, at) | static_cast<std::uint32_t>(Read16(bytes, at + 2)) << 16;
}

// Taking 64-bit numbers keeps a section's offset plus its size from wrapping, and checking at
// first means the subtraction cannot underflow.
bool Holds(std::string_view bytes, std::uint64_t at, std::uint64_t count) {
    return at <= bytes.size() && bytes.size() - at >= count;
}

struct Section {
    std::uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

class Image {
public:
    Image(std::string_view file, std::vector<Section> sections, std::uint32_t headerSize)
        : file_(file), sections_(std::move(sections)), headerSize_(headerSize) {}

    // The file offset of count bytes at rva, when the file holds them.
    bool Offset(std::uint32_t rva, std::uint32_t count, std::size_t& offset) const {
        // Addresses below SizeOfHeaders map onto the file one to one. Otherwise the first section
        // whose raw data holds all count bytes wins: with virtualAddress 0x1000 and rawOffset
        // 0x400, rva 0x1010 lies at file offset 0x410. Bytes past rawSize have no file offset,
        // even when they lie inside virtualSize.
        if (rva < headerSize_ && Holds(file_, rva, count)) {
            offset = rva;
            return true;
        }
        for (const Section& s : sections_) {
            const std::uint64_t into = static_cast<std::uint64_t>(rva) - s.virtualAddress;
            if (rva >= s.virtualAddress && into + count <= s.rawSize) {
                offset = static_cast<std::size_t>(s.rawOffset + into);
                return Holds(file_, offset, count);
            }
        }
        return false;
    }

    bool Word32(std::uint32_t rva, std::uint32_t& value) const {
        std::size_t at = 0;
        if (!Offset(rva, 4, at)) {
            return false;
        }
        value = Read32(file_, at);
        return true;
    }

    bool Word16(std::uint32_t rva, std::uint16_t& value) const {
        std::size_t at = 0;
        if (!Offset(rva, 2, at)) {
            return false;
        }
        value = Read16(file_, at);
        return true;
    }

    // A NUL-terminated name at rva; false when it runs off its section.
    bool Name(std::uint32_t rva, std::string& name) const {
        std::size_t at = 0;
        if (!Offset(rva, 1, at)) {
            return false;
        }
        // The NUL is sought through the rest of the file, so a name of more than 4096 bytes, or
        // one with no end, is refused before the range check below. For 'Init' that check covers
        // five bytes: the name and its NUL.
        const std::size_t end = file_.find('\0', at);
        if (end == std::string_view::npos || end - at > 4096) {
            return false;
        }
        // The name must lie inside the same mapped range as its first byte.
        std::size_t last = 0;
        if (!Offset(rva, static_cast<std::uint32_t>(end - at + 1), last)) {
            return false;
        }
        name.assign(file_.substr(at, end - at));
        return true;
    }

private:
    std::string_view file_;
    std::vector<Section> sections_;
    std::uint32_t headerSize_;
};

} // namespace

PeFile ReadPeFile(std::string_view file) {
    PeFile result;
    result.header = ReadPeHeader(file);
    if (result.header.kind == PeKind::NotPe) {
        result.problem = result.header.problem;
        return result;
    }
    // ReadPeHeader has checked that the headers and section table are there.
    const std::size_t fileHeader = Read32(file, kPeOffsetField) + 4;
    const std::uint16_t sectionCount = Read16(file, fileHeader + 2);
    const std::uint16_t optionalSize = Read16(file, fileHeader + 16);
    const std::size_t optional = fileHeader + kFileHeaderSize;
    const bool pe32 = Read16(file, optional) == kMagicPe32;
    // SizeOfHeaders sits at 60 in both formats. NumberOfRvaAndSizes and the data directories lie
    // 16 bytes further on in PE32+, whose four stack and heap sizes are 8 bytes wide.
    const std::uint32_t headerSize = Read32(file, optional + 60);
    const std::size_t directories = optional + (pe32 ? 96 : 112);
    const std::uint32_t directoryCount = Read32(file, optional + (pe32 ? 92 : 108));

    // A loader maps the first SizeOfHeaders bytes as they are, which is why Offset treats
    // addresses below it as file offsets.
    if (!Holds(file, 0, headerSize)) {
        result.problem = "the file ends at byte " + std::to_string(file.size()) +
                         ", before the end of its headers at " + std::to_string(headerSize);
        return result;
    }
    std::vector<Section> sections;
    const std::size_t table = optional + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        // The fields at 8, 12, 16 and 20 are VirtualSize, VirtualAddress, SizeOfRawData and
        // PointerToRawData. Section lists VirtualAddress first, hence the order here.
        const std::size_t at = table + std::size_t{i} * kSectionHeaderSize;
        Section s{Read32(file, at + 12), Read32(file, at + 8), Read32(file, at + 16),
                  Read32(file, at + 20)};
        // A section with no raw data needs no file bytes. The name is the header's first 8 bytes
        // up to the first NUL; a name that fills all 8 bytes has no NUL and is kept whole.
        if (s.rawSize > 0 && !Holds(file, s.rawOffset, s.rawSize)) {
            std::string name(file.substr(at, 8));
            name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
            result.problem = "the file ends at byte " + std::to_string(file.size()) +
                             ", before the end of its section " + name + " at " +
                             std::to_string(std::uint64_t{s.rawOffset} + s.rawSize) +
                             ": a copy cut short";
            return result;
        }
        sections.push_back(s);
    }
    const Image image(file, std::move(sections), headerSize);

    // The export directory is the first data directory; a DLL may have none.
    if (directoryCount == 0 || !Holds(file, directories, 8) || Read32(file, directories) == 0) {
        // A DLL with no export table is complete, with an empty export list.
        result.complete = true;
        return result;
    }
    const std::uint32_t exportRva = Read32(file, directories);
    const std::uint32_t exportSize = Read32(file, directories + 4);
    std::size_t dir = 0;
    // The 40-byte directory must map as a whole. Its fields below are then read straight from the
    // file: Base, the function and name counts, and the three array addresses.
    if (!image.Offset(exportRva, kExportDirectorySize, dir)) {
        result.problem = "its export table lies outside the file";
        return result;
    }
    const std::uint32_t base = Read32(file, dir + 16);
    const std::uint32_t functionCount = Read32(file, dir + 20);
    const std::uint32_t nameCount = Read32(file, dir + 24);
    const std::uint32_t functions = Read32(file, dir + 28);
    const std::uint32_t names = Read32(file, dir + 32);
    const std::uint32_t nameOrdinals = Read32(file, dir + 36);
    if (functionCount > kMostExports || nameCount > kMostExports) {
        result.problem = "its export table claims " + std::to_string(functionCount) +
                         " functions and " + std::to_string(nameCount) + " names";
        return result;
    }
    std::vector<std::uint32_t> rvaOf(functionCount);
    for (std::uint32_t i = 0; i < functionCount; ++i) {
        if (!image.Word32(functions + 4 * i, rvaOf[i])) {
            result.problem = "its export table's function " + std::to_string(base + i) +
                             " lies outside the file";
            return result;
        }
    }
    // A function address inside the export directory's own range points at a forwarder string
    // rather than at code, which is the PE rule for forwarded exports.
    const auto forwarded = [&](std::uint32_t index) {
        return rvaOf[index] >= exportRva && rvaOf[index] - exportRva < exportSize;
    };
    std::vector<bool> named(functionCount, false);
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        std::uint32_t nameRva = 0;
        std::uint16_t index = 0;
        std::string name;
        // The name's index must pick a real function slot; an index beyond functionCount, or one
        // that points at an empty slot, marks the table damaged. Names are numbered from 1 in the
        // message.
        if (!image.Word32(names + 4 * i, nameRva) || !image.Word16(nameOrdinals + 2 * i, index) ||
            !image.Name(nameRva, name) || index >= functionCount || rvaOf[index] == 0) {
            result.problem = "its export table's name " + std::to_string(i + 1) + " is damaged";
            return result;
        }
        // Two names may share one function: each is an export of its own.
        result.exports.push_back({base + index, name, forwarded(index)});
        // This mark keeps the pass below from listing the slot again without a name. With Base 1
        // and index 2, the export is ordinal 3.
        named[index] = true;
    }
    for (std::uint32_t i = 0; i < functionCount; ++i) {
        // rva 0 is a gap in the ordinals.
        if (rvaOf[i] != 0 && !named[i]) {
            // A slot that has an address but no name is exported by ordinal only, and its name
            // stays empty.
            result.exports.push_back({base + i, {}, forwarded(i)});
        }
    }
    // The sort is stable, so names that share one ordinal keep the name table's order.
    std::stable_sort(result.exports.begin(), result.exports.end(),
                     [](const PeExport& a, const PeExport& b) { return a.ordinal < b.ordinal; });
    result.complete = true;
    return result;
}
