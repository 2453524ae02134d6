#pragma once
// Portable: no Windows header may be included here.
// DrvSpy's command line:
//   DrvSpy install FOLDER [--traces DIR]
//   DrvSpy remove FOLDER
//   DrvSpy list [DIR]
//   DrvSpy report TRACE [--junit FILE] [--html FILE]
//   DrvSpy export TRACE --chrome FILE
//   DrvSpy diff A B [--junit FILE] [--time-factor F]
//   DrvSpy --version
#include <optional>
#include <string>
#include <vector>

struct SpyCommand {
    enum class Kind { Install, Remove, List, Report, Help, Version, Diff, Export };
    Kind kind = Kind::Help;
    std::string path;        // FOLDER, DIR (empty: the default folder) or TRACE
    std::string traces;      // install --traces DIR
    std::string junit;       // report --junit FILE
    std::string html;        // report --html FILE: the technician's page
    std::string chrome;      // export --chrome FILE: for trace viewers
    std::string other;       // diff: the trace B (path is A)
    double timeFactor = 3.0; // diff --time-factor F
};

struct SpyCommandParse {
    std::optional<SpyCommand> command;
    std::string error; // one line, when command is empty
};

SpyCommandParse ParseSpyCommand(const std::vector<std::string>& args);

// The four command lines, for --help and after an error.
std::string SpyUsage();
