#pragma once
// The facts of a driver file by which its vendor finds the build: size,
// SHA-256, the version resource's file and product version, and from its
// PE header the link time and machine. Read alike by DrvCheck for the driver
// it checks and by DrvSpy's stand-in for the vendor's driver it loads.
#include <windows.h>

#include <optional>
#include <string>

#include "contract/PeImage.h"

struct DriverFile {
    std::optional<unsigned long long> size; // none: the file could not be opened
    std::string sha256;                     // lower-case hex; empty when it could not be read
    std::string fileVersion;                // "1.2.0.5"; empty without a version resource
    std::string productVersion;
    PeInfo pe; // its first 64 KiB read as PE headers
};

DriverFile ReadDriverFile(const std::wstring& path);
