#pragma once
// What the trace says about the vendor's driver file: size, SHA-256 and
// version resource, read from the file itself as DrvCheck reads a driver.
#include <windows.h>

#include <string>

// The members of the "vendor" line after "path" (size, sha256, fileVersion,
// productVersion), as "key":value pairs joined by commas.
std::string VendorFileMembers(const std::wstring& path);
