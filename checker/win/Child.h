#pragma once
// The child process: hosts the driver as the console does (a single-threaded
// apartment, every call on that thread, messages pumped whenever it waits)
// and runs the checks it is given, telling the parent each step.
#include <windows.h>

#include <string>
#include <vector>

#include "checker/core/Protocol.h"

// The private option that makes the exe a child, and the plan's options.
inline constexpr const char* kChildOption = "--child";

// args: everything after kChildOption. Returns the child's exit code; in
// practice the child ends itself once it has said "done".
int RunChild(const std::vector<std::string>& args);

// The child's command line arguments for plan (after kChildOption), with the
// write end of the pipe to report on.
std::vector<std::string> ChildArguments(const ChildPlan& plan, HANDLE pipe);
