#pragma once
// The simulator's end of the control pipe: one client at a time, the current
// user only, never from another machine.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

// Serves \\.\pipe\MurroTolvane-sim-<this process id> until stop is set,
// handing each request line to answer and writing its reply back. Returns
// at once when the pipe cannot be made (someone else holds the name).
void ServeControlPipe(HANDLE stop, const std::function<std::string(std::string_view)>& answer);
