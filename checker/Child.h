#pragma once
// The child process: hosts the driver as the console does (a single-threaded
// apartment, every call on that thread, messages pumped whenever it waits)
// and runs the checks it is given, telling the parent each step.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct ChildPlan {
    std::wstring dllPath;            // full path
    std::vector<std::string> checks; // names, in order
    std::vector<std::string> avoid;  // exports that ended an earlier child
    unsigned timeoutMs = 10000;
    int cycles = 100;
    std::int64_t amount = 0; // ten-thousandths
    std::string amountText;
    char decimal = '.'; // the separator the money report is read by
};

// The private option that makes the exe a child, and the plan's options.
inline constexpr const char* kChildOption = "--child";

// args: everything after kChildOption. Returns the child's exit code; in
// practice the child ends itself once it has said "done".
int RunChild(const std::vector<std::string>& args);

// The child's command line arguments for plan (after kChildOption), with the
// write end of the pipe to report on.
std::vector<std::string> ChildArguments(const ChildPlan& plan, HANDLE pipe);
