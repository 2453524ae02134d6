#pragma once
// Loading the vendor's driver from beside the stand-in and looking up its
// exports, with the trace's line that describes it (or says it is missing).
#include <string>

namespace spy {

// At the first export call, outside the loader lock: the vendor's entry
// point runs in it. Fills g_vendor and g_exports (all null without it).
void LoadVendor(const std::wstring& folder);
// At unload: the stand-in's reference goes.
void FreeVendor();

} // namespace spy
