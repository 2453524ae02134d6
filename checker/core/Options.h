#pragma once
// Portable: no Windows header may be included here.
// DrvCheck's command line:
//   DrvCheck [PATH-TO-DLL] [--cycles N] [--amount TEXT] [--timeout-ms N]
//            [--decimal C] [--junit FILE] [--quick] [--version] [--help]
#include <optional>
#include <string>
#include <vector>

struct Options {
    std::optional<std::string> dllPath;   // UTF-8; none: MurroTolvane.dll beside the checker
    int cycles = 100;                     // load/release cycles of the cycles check
    std::string amountText = "100";       // read later by the console's number rule
    unsigned timeoutMs = 10000;           // bound of each single driver call
    std::optional<std::string> junitPath; // UTF-8
    std::optional<char> decimal;          // none: the user's regional setting
    bool quick = false;                   // skips the cycles and the flood
    bool help = false;
    bool version = false;
};

struct ParsedCommandLine {
    Options options;
    std::string error; // empty when the command line was understood
};

// args: the arguments after the program name, UTF-8.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text printed by --help and after a usage error.
std::string UsageText();
