#pragma once
// Where the stand-in writes its traces: DrvSpy.ini beside it (traces=DIR,
// relative to the stand-in's folder unless absolute), otherwise one folder
// under %ProgramData% that every account finds: a POS program running as a
// service or as another user has another %LOCALAPPDATA% than the
// technician, and a 32-bit one under LocalSystem has it redirected into
// SysWOW64, where nobody would look. DrvSpy.exe is built with this file too,
// so that install, remove and list name the folders the stand-in uses.
#include <string>

// folder: the stand-in's own folder, without a trailing backslash.
std::wstring TracesFolder(const std::wstring& folder);

// The folder DrvSpy.ini in folder names, made absolute; empty when it
// names none.
std::wstring IniTracesFolder(const std::wstring& folder);

// %ProgramData%\Tolvane\DrvSpy; empty when the system names no such folder.
std::wstring SharedTracesFolder();

// %LOCALAPPDATA%\Tolvane\DrvSpy of the account running: the default of
// stand-ins before the shared folder. Empty when the account has none.
std::wstring AccountTracesFolder();
