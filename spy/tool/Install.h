#pragma once
// DrvSpy install and remove: the stand-in put in front of a vendor's
// MurroTolvane.dll and taken away again, never losing the vendor's file.
#include <string>

// Each returns what it did, for stdout, and throws CannotDo (nothing
// changed) when it cannot. folder and traces as the user gave them, UTF-8.
std::string InstallStandIn(const std::string& folder, const std::string& traces);
std::string RemoveStandIn(const std::string& folder);

// Whether the file at path is DrvSpy's stand-in, by its version resource:
// the vendor's driver has the same file name.
bool IsStandIn(const std::wstring& path);
