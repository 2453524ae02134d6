#pragma once
// Where the stand-in writes its traces: DrvSpy.ini beside it (traces=DIR,
// relative to the stand-in's folder unless absolute), otherwise the local
// application data of the account the host runs under.
#include <string>

// folder: the stand-in's own folder, without a trailing backslash.
std::wstring TracesFolder(const std::wstring& folder);
