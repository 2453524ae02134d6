#pragma once
// The user locale's decimal separator, for reading and writing numbers.

// First character of the user's decimal-separator setting, in the system's
// code page; '.' when it cannot be read.
char ReadDecimalSeparator();
