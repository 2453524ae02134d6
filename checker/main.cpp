// DrvCheck: checks a driver DLL against the contract the console and every
// POS program rely on. The same exe is the parent that reports and, started
// with a private option, the child that hosts the driver.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "checker/win/Child.h"
#include "checker/win/Parent.h"
#include "helpers/CommandArguments.h"

// The C++ runtime's default handler for an exception that escapes prints
// its type demangled, and the demangler would be a tenth of the exe. Every
// error is caught before it could get there, so ending at once is enough.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx

int main() {
    const std::vector<std::string> args = CommandArguments();
    if (!args.empty() && args[0] == kChildOption) {
        return RunChild(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return RunParent(args);
}
