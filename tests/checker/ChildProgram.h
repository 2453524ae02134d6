#pragma once
// Starting a console program with arguments and extra environment variables,
// capturing its stdout and stderr, and ending it when it runs too long.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
    bool started = false;
    std::string startError; // why not, when !started
    bool finished = false;  // false: still running at the limit, so ended by us
    unsigned long exitCode = 0;
    // Still open after the program's end: a process it started kept its
    // output handles.
    bool outputHeldOpen = false;
    std::string out; // the bytes as written
    std::string err;
};

using Environment = std::vector<std::pair<std::wstring, std::wstring>>;

// Runs exe with args (each quoted as the C runtime reads them) and the
// current environment plus environment (which overrides). Both pipes are
// read on threads of their own while it runs, so any amount of output is
// taken.
// job: a job object to start it in (as a build agent does), or null.
ProgramRun RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args,
                      const Environment& environment, std::chrono::milliseconds limit,
                      void* job = nullptr);

// The command-line form of one argument, as CommandLineToArgvW and the C
// runtime split it again.
std::wstring QuoteArgument(const std::wstring& arg);

std::string ToUtf8(const std::wstring& text);
