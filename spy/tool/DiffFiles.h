#pragma once
// DrvSpy diff: two traces from the disk, with their parts, compared.
#include <string>

// The diff of trace a (before) and trace b (after), for stdout; junit: a
// file for the JUnit XML, or empty, never one of the files read. Sets
// exitCode to 0 (no regression) or 1; throws CannotDo when either is no
// trace or too large to read (exit code 2).
std::string DiffTraceFiles(const std::string& a, const std::string& b, const std::string& junit,
                           double timeFactor, int& exitCode);
