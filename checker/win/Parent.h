#pragma once
// The process that writes the report: it reads the command line, refuses
// what it cannot check, runs the checks in child processes, and survives
// whatever the driver does to them.
#include <string>
#include <vector>

// args: the arguments after the program name, UTF-8. The exit code: 0 every
// check passed, 1 a check failed, 2 the check could not run.
int RunParent(const std::vector<std::string>& args);
