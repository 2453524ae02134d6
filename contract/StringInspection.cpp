/*
 * Decides whether a BSTR pointer refers to a proper automation string, checking memory before each
 * read. InspectString reads the 4-byte length prefix only once Readable confirms it, notes image
 * or mapped memory, rejects an odd byte length, and copies the characters once they are known
 * readable. It then requires a zero after them and a heap block, found by HeapBlock, big enough
 * for prefix, characters and zero. Each failure returns early with problem set and proper left
 * false.
 */
#include "contract/StringInspection.h"

#include <cstdint>
#include <cstring>

#include "helpers/Address.h"

namespace {

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// True when [address, address + size) is committed, readable memory.
bool Readable(const void* address, std::size_t size, MEMORY_BASIC_INFORMATION* first = nullptr) {
    auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = at + size;
    // The range wrapped past the top of the address space, so it cannot be valid memory.
    if (end < at) {
        return false;
    }
    bool firstRegion = true;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != sizeof info) {
            return false;
        }
        if (firstRegion && first) {
            *first = info;
        }
        firstRegion = false;
        if (info.State != MEM_COMMIT || (info.Protect & kReadable) == 0 ||
            (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
            return false;
        }
        // A range that crosses regions is checked region by region, each with its own state and
        // protection.
        at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

// The heap block that starts at base, in any heap of the process; its size.
bool HeapBlock(const void* base, std::size_t& size) {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    // GetProcessHeaps returns the full heap count even when it exceeds the buffer, so the loop is
    // also capped at 256.
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (HeapValidate(heaps[i], 0, base)) {
            const SIZE_T bytes = HeapSize(heaps[i], 0, base);
            if (bytes != static_cast<SIZE_T>(-1)) {
                size = bytes;
                return true;
            }
        }
    }
    return false;
}

} // namespace

StringInspection InspectString(BSTR text) {
    StringInspection result;
    if (!text) {
        result.proper = true;
        result.null = true;
        return result;
    }
    // The 32-bit byte count sits just before the first character.
    const auto* prefix = reinterpret_cast<const unsigned char*>(text) - sizeof(std::uint32_t);
    MEMORY_BASIC_INFORMATION info{};
    if (!Readable(prefix, sizeof(std::uint32_t), &info)) {
        result.problem = "points to " + HexAddress(text) + ", which is not readable memory";
        return result;
    }
    // The text is still read and copied below, so the report can show it, and then returned with
    // this problem at the check after the copy.
    if (info.Type == MEM_IMAGE) {
        const std::string module = ModuleNameAt(text);
        result.problem = "points into the image of " + (module.empty() ? "a module" : module) +
                         " at " + HexAddress(text) + ", not into a heap allocation";
    } else if (info.Type == MEM_MAPPED) {
        result.problem = "points into a mapped file view at " + HexAddress(text) +
                         ", not into a heap allocation";
    }
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, prefix, sizeof bytes);
    // A count of 7 bytes cannot hold whole UTF-16 units.
    if (bytes % 2 != 0) {
        result.problem = "has an odd byte length " + std::to_string(bytes) +
                         (result.problem.empty() ? "" : "; it " + result.problem);
        return result;
    }
    const std::size_t units = bytes / 2;
    // The extra wchar_t covers the terminating zero; 10 bytes means 5 characters and 12 bytes
    // checked.
    if (!Readable(text, bytes + sizeof(wchar_t))) {
        result.problem =
            "claims " + std::to_string(units) + " characters, which run past readable memory";
        return result;
    }
    result.text.assign(reinterpret_cast<const char16_t*>(text), units);
    if (!result.problem.empty()) {
        return result;
    }
    if (text[units] != L'\0') {
        result.problem = "has no zero after its " + std::to_string(units) + " characters";
        return result;
    }
    // The allocation holds the length prefix (on 64-bit after 4 bytes of
    // padding), the characters and the zero.
    std::size_t size = 0;
    const unsigned char* base = nullptr;
    // On 32-bit the allocation starts at the prefix; on 64-bit it starts 8 bytes before the text,
    // so both offsets are tried.
    for (std::size_t offset : {sizeof(std::uint32_t), 2 * sizeof(std::uint32_t)}) {
        const unsigned char* candidate = reinterpret_cast<const unsigned char*>(text) - offset;
        if (Readable(candidate, offset) && HeapBlock(candidate, size)) {
            base = candidate;
            break;
        }
    }
    if (!base) {
        result.problem = "at " + HexAddress(text) +
                         " is not a heap allocation (not made by SysAllocString): freeing it "
                         "corrupts the heap";
        return result;
    }
    result.allocationBytes = size;
    // With the base 8 bytes before the text and 10 bytes of characters, 8 + 10 + 2 = 20 bytes are
    // needed, so a 16-byte block is too small.
    const std::size_t needed =
        static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(text) - base) + bytes + 2;
    if (size < needed) {
        result.problem = "claims " + std::to_string(units) + " characters, but its allocation of " +
                         std::to_string(size) + " bytes holds fewer";
        return result;
    }
    result.proper = true;
    return result;
}
