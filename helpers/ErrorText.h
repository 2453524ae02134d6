#pragma once
// Portable: no Windows header may be included here.
#include <string>
#include <string_view>

// The error box text: the message with a full stop appended when its last
// character, as an unsigned byte, comes after '.'; empty stays empty.
std::string ErrorBoxText(std::string_view message);

// Lower case of an 8-bit text. The portable default maps ASCII letters only;
// the Windows build passes one that knows the system's code page.
using LowerCaseFn = std::string (*)(std::string_view);
std::string AsciiLowerCase(std::string_view text);

// The program's title from the full path of its file: the file name without
// folder (either slash), cut at its first dot, first character unchanged and
// the others in lower case.
std::string ProgramTitle(std::string_view exePath, LowerCaseFn lower = AsciiLowerCase);
