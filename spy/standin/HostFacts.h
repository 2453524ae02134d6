#pragma once
// What the trace's header and call lines say about the host: its program,
// the system, the user's decimal separator and the calling thread's
// apartment.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace spy {

std::string ModulePath(HMODULE module);
// The host program's file name, as a module of the process is named.
std::string ProgramName();
std::wstring ModuleFolder(HMODULE module);
std::string SystemVersion();
// The process's creation time as the system keeps it (a FILETIME, 100-ns
// units since 1601): with the pid it names this very process.
std::uint64_t ProcessCreated();
std::string DecimalSeparator();
// "sta", "mta" or "none"; a plain identifier that needs no escaping.
std::string_view ApartmentName();

} // namespace spy
