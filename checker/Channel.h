#pragma once
// The child's end of the line to the parent (Protocol.h). Every message is
// written the moment it is sent, with one WriteFile, so that a child that
// dies next has still said what it was doing.
#include <windows.h>

#include <initializer_list>
#include <string>

namespace channel {

void Open(HANDLE pipe);
void Send(std::initializer_list<std::string> fields);
// For the exception handlers: formats into a small stack buffer, allocates
// nothing and takes no lock (the heap or a lock may be what broke).
void SendException(DWORD code, const void* address, bool onCheckerThread);

} // namespace channel
