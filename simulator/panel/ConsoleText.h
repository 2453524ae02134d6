#pragma once
// CashSim's own output: UTF-8 text to stdout or stderr. A console gets it as
// UTF-16 whatever its code page; a pipe or a file gets UTF-8 with CR LF.
#include <string_view>

void PrintOut(std::string_view utf8);
void PrintError(std::string_view utf8);
