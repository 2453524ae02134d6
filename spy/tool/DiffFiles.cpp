#include "spy/tool/DiffFiles.h"

#include <windows.h>

#include <new>
#include <utility>
#include <vector>

#include "drvtest_version.h"
#include "helpers/Ansi.h"
#include "helpers/OwnedHandle.h"
#include "spy/diff/Diff.h"
#include "spy/tool/Files.h"
#include "spy/tool/TraceFiles.h"
#include "spy/tool/InstallRules.h"

namespace {} // namespace

std::string DiffTraceFiles(const std::string& a, const std::string& b, const std::string& junit,
                           double timeFactor, int& exitCode) {
    TraceFiles files[2] = {TraceFiles(TracePath(a)), TraceFiles(TracePath(b))};
    const std::wstring junitPath = junit.empty() ? std::wstring() : FullPath(Utf8ToWide(junit));
    if (!junit.empty()) {
        CheckOutputs({JunitOutput(junit, junitPath)},
                     {FullPath(Utf8ToWide(a)), FullPath(Utf8ToWide(b))}, "diff");
    }
    const ULONGLONG start = GetTickCount64();
    CallTrace traces[2];
    int failed = 0;
    const TraceReading reading = ReadBothTraces(files[0], files[1], traces[0], traces[1], failed);
    const std::string& named = failed == 0 ? a : b;
    if (reading.outOfMemory) {
        throw CannotDo(named + ": " + reading.error);
    }
    if (!reading.ok) {
        throw CannotDo(named + ": not a trace: " + reading.error);
    }
    DiffOptions options;
    options.timeFactor = timeFactor;
    DiffReport report;
    try {
        const TraceDiff diff = DiffTraces(traces[0], traces[1], options);
        report =
            MakeDiffReport(traces[0], traces[1], diff, options,
                           std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kSpyBits + ")",
                           a, b, static_cast<double>(GetTickCount64() - start) / 1000.0);
    } catch (const std::bad_alloc&) {
        throw CannotDo(a + " and " + b + ": " + TooLargeToRead(kSpyBitsNumber));
    }
    if (!junit.empty()) {
        std::vector<std::wstring> inputs = files[0].Read();
        inputs.insert(inputs.end(), files[1].Read().begin(), files[1].Read().end());
        CheckOutputs({JunitOutput(junit, junitPath)}, inputs, "diff");
        WriteFileAtomically(junitPath, report.junit);
    }
    exitCode = report.exitCode;
    return report.text;
}
