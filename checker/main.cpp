// DrvCheck: checks a driver DLL against the contract the console and every
// POS program rely on. The same exe is the parent that reports and, started
// with a private option, the child that hosts the driver.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "checker/Child.h"
#include "checker/Parent.h"
#include "helpers/Ansi.h"

// The C++ runtime's default handler for an exception that escapes prints
// its type demangled, and the demangler would be a tenth of the exe. Every
// error is caught before it could get there, so ending at once is enough.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx

int main() {
    // The wide command line: paths outside the ANSI code page survive.
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv && i < count; ++i) {
        args.push_back(WideToUtf8(argv[i]));
    }
    LocalFree(argv);
    if (!args.empty() && args[0] == kChildOption) {
        return RunChild(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return RunParent(args);
}
