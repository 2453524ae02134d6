#pragma once
// The two login arguments passed to PelvarLogin: the build's values unless a
// technician overrides them per user. The console and the checker read them
// here, at each use, and never write them.
#include <string>

// The first and the second login argument, one decimal digit each, in the
// system's code page. An override that is not one decimal digit throws Error
// naming the setting, never its value.
std::string FirstLoginArgument();
std::string SecondLoginArgument();

// Whether the user overrides either of them; where the overrides live, for
// a message ("HKEY_CURRENT_USER\\Software\\...").
bool LoginArgumentsOverridden();
std::string LoginSettingsPlace();
