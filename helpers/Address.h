#pragma once
// Addresses as a report names them: in hex at the width of a pointer, and
// the module that holds them.
#include <windows.h>

#include <string>

// "0x00007ff6a1b2c3d4" on 64-bit, "0x0040a1b2" on 32-bit.
std::string HexAddress(const void* address);

// The full path of the module holding address, or empty when no module
// does (a jump through a null or stray pointer). Takes the loader's lock.
std::wstring ModuleFilePathAt(const void* address);

// The file name alone, without its folder.
std::wstring ModuleFileNameAt(const void* address);

// That file name in UTF-8, or empty.
std::string ModuleNameAt(const void* address);
