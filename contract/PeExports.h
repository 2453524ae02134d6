#pragma once
// Portable: no Windows header may be included here.
// A whole PE file read as a loader will: whether every section the headers
// promise is in the file, and its export table (names and ordinals), for
// telling whether one DLL can take another's place.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/PeImage.h"

struct PeExport {
    std::uint32_t ordinal = 0; // the export table's base plus the entry's index
    std::string name;          // empty: exported by ordinal only
    bool forwarded = false;    // the entry names a function of another DLL
};

struct PeFile {
    PeInfo header; // kind NotPe: nothing below is set
    // False when the file ends before the headers or a section's raw data
    // do (a copy cut short), or the export table is damaged; problem says how.
    bool complete = false;
    std::string problem;
    std::vector<PeExport> exports; // by ordinal
};

// file: all of the file's bytes.
PeFile ReadPeFile(std::string_view file);
