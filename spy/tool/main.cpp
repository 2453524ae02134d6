// DrvSpy: puts the stand-in in front of a POS program's driver, takes it
// away again, and reports on the traces it writes.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "drvtest_version.h"
#include "helpers/CommandArguments.h"
#include "helpers/ConsoleOutput.h"
#include "spy/tool/Command.h"
#include "spy/tool/DiffFiles.h"
#include "spy/tool/Files.h"
#include "spy/tool/Install.h"
#include "spy/tool/TimelineFiles.h"
#include "spy/tool/Traces.h"

// The C++ runtime's default handler for an exception that escapes prints
// its type demangled, and the demangler would be a tenth of the exe. Every
// error is caught before it could get there, so ending at once is enough.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx

namespace {

int Run(const SpyCommand& command) {
    switch (command.kind) {
    case SpyCommand::Kind::Help:
        WriteStdout(SpyUsage());
        return 0;
    case SpyCommand::Kind::Version:
        WriteStdout(std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" +
                    (sizeof(void*) == 8 ? "64" : "32") + "-bit)\n");
        return 0;
    case SpyCommand::Kind::Install:
        WriteStdout(InstallStandIn(command.path, command.traces));
        return 0;
    case SpyCommand::Kind::Remove:
        WriteStdout(RemoveStandIn(command.path));
        return 0;
    case SpyCommand::Kind::List:
        WriteStdout(ListTraceFolder(command.path));
        return 0;
    case SpyCommand::Kind::Report: {
        int exitCode = 2;
        const std::string text =
            command.html.empty()
                ? ReportTraceFile(command.path, command.junit, exitCode)
                : ReportTraceWithPage(command.path, command.junit, command.html, exitCode);
        WriteStdout(text);
        return exitCode;
    }
    case SpyCommand::Kind::Export: {
        int exitCode = 2;
        const std::string text = ExportTraceFile(command.path, command.chrome, exitCode);
        WriteStdout(text);
        return exitCode;
    }
    case SpyCommand::Kind::Diff: {
        int exitCode = 2;
        const std::string text = DiffTraceFiles(command.path, command.other, command.junit,
                                                command.timeFactor, exitCode);
        WriteStdout(text);
        return exitCode;
    }
    }
    return 2;
}

} // namespace

int main() {
    const std::vector<std::string> args = CommandArguments();
    const SpyCommandParse parse = ParseSpyCommand(args);
    if (!parse.command) {
        WriteStderr("DrvSpy: " + parse.error + "\n");
        WriteStderr(SpyUsage());
        return 2;
    }
    try {
        return Run(*parse.command);
    } catch (const ReportWithoutJunit& e) {
        WriteStdout(e.Text());
        WriteStderr(std::string("DrvSpy: ") + e.what() + "\n");
    } catch (const CannotDo& e) {
        WriteStderr(std::string("DrvSpy: ") + e.what() + "\n");
    } catch (const std::exception& e) {
        WriteStderr(std::string("DrvSpy: ") + e.what() + "\n");
    }
    return 2;
}
