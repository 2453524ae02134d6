#pragma once
// What the trace's header and call lines say about the host: its program,
// the system, the user's decimal separator and the calling thread's
// apartment.
#include <windows.h>

#include <string>
#include <string_view>

namespace spy {

std::string ModulePath(HMODULE module);
std::wstring ModuleFolder(HMODULE module);
std::string SystemVersion();
std::string DecimalSeparator();
// "sta", "mta" or "none"; a plain identifier that needs no escaping.
std::string_view ApartmentName();

} // namespace spy
