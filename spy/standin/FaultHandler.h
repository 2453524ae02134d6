#pragma once
// The stand-in's vectored exception handler: it sees every fault first,
// records those of the vendor's driver inside a call and those of the
// host's callback, and always lets the search go on, so the host's own
// handler gets the fault exactly as without the stand-in.

namespace spy {

// Installed at the first export call, removed at unload; false when the
// system refused it (the callback's copy then takes a guard frame).
bool InstallFaultHandler();
void RemoveFaultHandler();

} // namespace spy
