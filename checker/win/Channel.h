#pragma once
// The child's end of the line to the parent (Protocol.h). Every message is
// written the moment it is sent, with one WriteFile, so that a child that
// dies next has still said what it was doing.
#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>

namespace channel {

void Open(HANDLE pipe);
void Send(std::initializer_list<std::string> fields);
// For the exception handlers: formats into a small stack buffer, allocates
// nothing and takes no lock (the heap or a lock may be what broke).
void SendException(DWORD code, const void* address, bool onCheckerThread);
// The driver's image is gone: an exception at an address inside where it
// was is named as the driver's ("MurroTolvane.dll's image, unloaded 2 ms
// before"), not as an address in no module. name: its file name, UTF-8.
void NoteUnloadedImage(const void* base, std::size_t size, const std::string& name,
                       double unloadedAtMs);

} // namespace channel
