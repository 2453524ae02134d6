#pragma once
// Whether a string a driver handed over is a proper automation string: what
// DrvCheck asks of every string it receives and DrvSpy of every string that
// passes between a POS program and its driver.
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>

struct StringInspection {
    bool proper = false; // safe to read and to free
    bool null = false;   // a null string: read as empty
    std::string problem; // why it is not proper
    std::u16string text; // its characters, when readable
    std::size_t allocationBytes = 0;
};

// Never frees and never faults: memory is checked before it is read.
StringInspection InspectString(BSTR text);
