// CashSim.exe: steers a running simulated cash unit (MurroTolvane.dll) from
// outside its host. Without arguments a window; "send" and "run" for scripts.
#include <windows.h>

#include <string>
#include <vector>

#include "drvtest_version.h"
#include "helpers/CommandArguments.h"
#include "helpers/ConsoleOutput.h"
#include "simulator/panel/Commands.h"
#include "simulator/panel/PanelWindow.h"

namespace {

int RunPanel() {
    // A console program started from Explorer gets a console of its own,
    // which the window does not need; one started from a console keeps it.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1) {
        FreeConsole();
    }
    PanelWindow panel;
    if (!panel.Create(GetModuleHandleW(nullptr), SW_SHOWNORMAL)) {
        WriteStderr("CashSim: cannot create the window\n");
        return 2;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(panel.Handle(), &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return 0;
}

} // namespace

int main() {
    try {
        const std::vector<std::string> args = CommandArguments();
        if (args.empty()) {
            return RunPanel();
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "send") {
            return SendCommand(rest);
        }
        if (args[0] == "run") {
            return RunCommand(rest);
        }
        if (args[0] == "--version" && args.size() == 1) {
            WriteStdout(std::string("CashSim ") + DRVTEST_VERSION_STRING + " (" +
                        (sizeof(void*) == 8 ? "64" : "32") + "-bit)\n");
            return kAllOk;
        }
        WriteStderr("usage: CashSim                          the panel\n"
                    "       CashSim send [--pid N] STEP...   send steps, print the replies\n"
                    "       CashSim run FILE [--pid N]       play a scenario file\n"
                    "       CashSim --version                print the version\n");
        return kCouldNotRun;
    } catch (...) {
        WriteStderr("CashSim: out of memory\n");
        return kCouldNotRun;
    }
}
