#pragma once
// A console program's arguments from the wide command line, as UTF-8, so
// that paths outside the ANSI code page survive.
#include <string>
#include <vector>

// Without the program's own name.
std::vector<std::string> CommandArguments();
