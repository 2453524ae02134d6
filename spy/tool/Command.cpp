/*
 * Turns the command line's words, starting at the verb, into a SpyCommand or an error text, and
 * supplies the usage text. ParseSpyCommand looks at the first word: help words return a default
 * command with no error, --version must stand alone, diff goes to ParseDiff, and the other verbs
 * share one loop that takes at most one path and up to two options that each need a value. Every
 * refusal goes through Refuse, so a refused parse carries a default command and its error.
 */
#include "spy/tool/Command.h"

namespace {

// A failed parse: the error set and the command left default.
SpyCommandParse Refuse(std::string error) {
    SpyCommandParse parse;
    parse.error = std::move(error);
    return parse;
}

// diff A B [--junit FILE] [--time-factor F]: two paths and two options.
SpyCommandParse ParseDiff(const std::vector<std::string>& args) {
    SpyCommand command;
    command.kind = SpyCommand::Kind::Diff;
    std::vector<std::string> paths;
    // Each option may appear once; a repeat is refused, and both need a non-empty value after
    // them.
    bool junitSeen = false, factorSeen = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--junit" || arg == "--time-factor") {
            bool& seen = arg == "--junit" ? junitSeen : factorSeen;
            if (seen) {
                return Refuse(arg + " is given twice");
            }
            seen = true;
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return Refuse(arg + (arg == "--junit" ? " needs a path after it"
                                                      : " needs a number after it, such as 3"));
            }
            // Consumes the value so the loop does not read it again as a path.
            const std::string& value = args[++i];
            if (arg == "--junit") {
                command.junit = value;
                continue;
            }
            // Digits with at most one decimal point, read without the
            // C library: its reading follows the user's locale.
            double factor = 0, scale = 0;
            bool digits = false;
            // factor gathers the integer digits; after the dot, scale weighs each digit, 0.1 then
            // 0.01, so "2.5" gives 2 then 2 + 5 * 0.1 = 2.5. A second dot or any other character
            // sets digits false, so the value is refused.
            for (const char c : value) {
                if (c >= '0' && c <= '9') {
                    digits = true;
                    if (scale == 0) {
                        factor = factor * 10 + (c - '0');
                    } else {
                        factor += (c - '0') * scale;
                        scale /= 10;
                    }
                } else if (c == '.' && scale == 0) {
                    scale = 0.1;
                } else {
                    digits = false;
                    break;
                }
            }
            // The range 1 to 1000000 is inclusive; a value with no digit, such as ".", is refused
            // too.
            if (!digits || factor < 1 || factor > 1e6) {
                return Refuse("--time-factor needs a number from 1 to 1000000, such as 3, not '" +
                              value + "'");
            }
            command.timeFactor = factor;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Refuse("unknown option '" + arg + "' for diff");
        } else if (arg.empty()) {
            return Refuse("an empty path for diff");
        } else if (paths.size() == 2) {
            return Refuse("two traces only for diff, not also '" + arg + "'");
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() < 2) {
        return Refuse("diff needs two trace files: the one before and the one after");
    }
    command.path = paths[0];
    command.other = paths[1];
    return SpyCommandParse{command, {}};
}

} // namespace

SpyCommandParse ParseSpyCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Refuse("no command: install, remove, list, report, diff or export");
    }
    SpyCommand command;
    const std::string& verb = args[0];
    // Help words return a default command with an empty error.
    if (verb == "--help" || verb == "-h" || verb == "/?" || verb == "help") {
        return SpyCommandParse{command, {}};
    }
    if (verb == "--version") {
        if (args.size() > 1) {
            return Refuse("--version takes nothing after it");
        }
        command.kind = SpyCommand::Kind::Version;
        return SpyCommandParse{command, {}};
    }
    if (verb == "diff") {
        return ParseDiff(args);
    }
    // Per-verb options: up to two per verb, each taking one value written through these pointers
    // into the command; null means the verb has none.
    const char* option = nullptr;
    std::string* optionValue = nullptr;
    // report's page beside its JUnit file
    const char* secondOption = nullptr;
    std::string* secondValue = nullptr;
    // Only list may run without a path.
    bool pathRequired = true;
    if (verb == "install") {
        command.kind = SpyCommand::Kind::Install;
        option = "--traces";
        optionValue = &command.traces;
    } else if (verb == "remove") {
        command.kind = SpyCommand::Kind::Remove;
    } else if (verb == "list") {
        command.kind = SpyCommand::Kind::List;
        pathRequired = false;
    } else if (verb == "report") {
        command.kind = SpyCommand::Kind::Report;
        option = "--junit";
        optionValue = &command.junit;
        secondOption = "--html";
        secondValue = &command.html;
    } else if (verb == "export") {
        command.kind = SpyCommand::Kind::Export;
        option = "--chrome";
        optionValue = &command.chrome;
    } else {
        return Refuse("unknown command '" + verb +
                      "': install, remove, list, report, diff or export");
    }
    bool pathSeen = false;
    bool optionSeen = false, secondSeen = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The word is the verb's first or second option; a repeat, or a missing or empty value
        // after it, is refused.
        if ((option && arg == option) || (secondOption && arg == secondOption)) {
            const bool first = option && arg == option;
            bool& seen = first ? optionSeen : secondSeen;
            if (seen) {
                return Refuse(arg + " is given twice");
            }
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return Refuse(arg + " needs a path after it");
            }
            *(first ? optionValue : secondValue) = args[++i];
            seen = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Refuse("unknown option '" + arg + "' for " + verb);
        } else if (pathSeen) {
            return Refuse("one path only for " + verb + ", not also '" + arg + "'");
        } else if (arg.empty()) {
            return Refuse("an empty path for " + verb);
        } else {
            command.path = arg;
            pathSeen = true;
        }
    }
    // The missing-path text names a trace file for report and export and a folder for install and
    // remove.
    if (pathRequired && !pathSeen) {
        return Refuse(
            verb + " needs " +
            (command.kind == SpyCommand::Kind::Report || command.kind == SpyCommand::Kind::Export
                 ? "a trace file"
                 : "a folder"));
    }
    // export's --chrome is required, unlike the other verbs' options.
    if (command.kind == SpyCommand::Kind::Export && command.chrome.empty()) {
        return Refuse("export needs --chrome FILE: the file for the trace viewer");
    }
    return SpyCommandParse{command, {}};
}

// The usage text, ending with the exit codes of report, diff and export.
std::string SpyUsage() {
    return "Usage:\n"
           "  DrvSpy install FOLDER [--traces DIR]   put the stand-in in front of "
           "FOLDER\\MurroTolvane.dll\n"
           "  DrvSpy remove FOLDER                   put the vendor's driver back\n"
           "  DrvSpy list [DIR]                      the traces, newest first\n"
           "  DrvSpy report TRACE [--junit FILE] [--html FILE]\n"
           "                                         the checks of one trace; --html: a page "
           "with its timeline\n"
           "  DrvSpy export TRACE --chrome FILE      the trace for the browser's tracing page "
           "and Perfetto\n"
           "  DrvSpy diff A B [--junit FILE] [--time-factor F]\n"
           "                                         B against A by the contract's rules: "
           "regressions, fixes, changes\n"
           "  DrvSpy --version                       its version and bitness\n"
           "Exit codes: 0 done (report: no FAIL), 1 report: a FAIL, 2 could not (report: not a "
           "trace).\n"
           "  diff: 0 no regression, 1 a regression, 2 a trace could not be read.\n"
           "  export: as report, 2 also when the file could not be written.\n";
}
