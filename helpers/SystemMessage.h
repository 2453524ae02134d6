#pragma once
#include <windows.h>

#include <string>

// The system's text for an error code, UTF-8, without its full stop and line
// end; "error N" when it has none.
std::string SystemMessage(DWORD error);
