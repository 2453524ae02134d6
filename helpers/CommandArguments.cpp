/*
 * Splits the process's wide command line, skips the program name at index 0, and returns each
 * remaining argument in UTF-8; a failed split gives none.
 */
#include "helpers/CommandArguments.h"

#include <windows.h>
#include <shellapi.h>

#include "helpers/Ansi.h"

std::vector<std::string> CommandArguments() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv && i < count; ++i) {
        args.push_back(WideToUtf8(argv[i]));
    }
    LocalFree(argv);
    return args;
}
