#pragma once
// A console program's own output: UTF-8 text to stdout, stderr or a file. A
// console gets the text as UTF-16, whatever its code page; a pipe or a file
// gets UTF-8 with CR LF line ends.
#include <windows.h>

#include <string_view>

void WriteText(HANDLE target, std::string_view utf8);
void WriteStdout(std::string_view utf8);
void WriteStderr(std::string_view utf8);
