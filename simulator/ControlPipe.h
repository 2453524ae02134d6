#pragma once
// The simulator's end of the control pipe: several clients at once, each on
// a thread of its own, the current user only, never from another machine.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "helpers/OwnedHandle.h"

// Clients served at once; one more waits for a free instance.
inline constexpr DWORD kMostClients = 8;
// A client that sends nothing for this long is let go, so that a program
// that connects and stays silent cannot keep the others out.
inline constexpr DWORD kClientIdleMs = 15'000;

class ControlPipe {
public:
    // Makes the first instance of \\.\pipe\MurroTolvane-sim-<this process
    // id>. false when the name is taken (trouble then names the process that
    // holds it, where it can be found) or no pipe can be made: then someone
    // else would get our clients' steps, so we serve none.
    bool Create(std::wstring& trouble);
    // Serves until stop is set, handing each request line to answer and
    // writing its reply back; returns once every client has been let go.
    void Serve(HANDLE stop, const std::function<std::string(std::string_view)>& answer);
    // Drops an instance that Serve will not get.
    void Close() { first_.Reset(); }

private:
    OwnedHandle first_;
};
