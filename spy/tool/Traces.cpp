/*
 * Carries out the plain report and list commands over traces on disk. ReportTraceFile reads one
 * trace through TraceFiles and builds its report. It writes the optional JUnit file only after
 * checking it against every part that was read. ListTraceFolder picks one folder, or else the
 * shared folder and then the account's. ListOneFolder reads each first part in a folder one at a
 * time, keeps its list line and its header, and prints the lines newest first.
 */
#include "spy/tool/Traces.h"

#include <windows.h>

#include <map>
#include <new>
#include <utility>
#include <vector>

#include "drvtest_version.h"
#include "helpers/Ansi.h"
#include "spy/report/Listing.h"
#include "spy/report/ReportText.h"
#include "spy/standin/Settings.h"
#include "spy/tool/Files.h"
#include "spy/tool/TraceFiles.h"
#include "spy/tool/Liveness.h"
#include "spy/tool/InstallRules.h"

namespace {

// Closes a FindFirstFileExW handle when the scope ends, including when CannotDo is thrown partway
// through a listing. Copying is deleted so that the handle is closed exactly once.
class Owned {
public:
    explicit Owned(HANDLE find) : find_(find) {}
    ~Owned() {
        if (find_ != INVALID_HANDLE_VALUE) {
            FindClose(find_);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    HANDLE Get() const { return find_; }

private:
    HANDLE find_;
};

// A later part of a trace: "<name>.partN.drvspy".
bool IsLaterPart(const std::wstring& name) {
    // rfind takes the last ".part", so for a.part1.b.part2.drvspy only the part2 suffix decides.
    const std::size_t dot = name.rfind(L".part");
    if (dot == std::wstring::npos) {
        return false;
    }
    std::size_t at = dot + 5;
    const std::size_t digits = at;
    while (at < name.size() && name[at] >= L'0' && name[at] <= L'9') {
        ++at;
    }
    // There must be at least one digit and then exactly .drvspy: t.part3.drvspy is a later part,
    // while t.part.drvspy is not and is listed as a trace.
    return at > digits && name.compare(at, std::wstring::npos, L".drvspy") == 0;
}

} // namespace

std::string ReportTraceFile(const std::string& given, const std::string& junit, int& exitCode) {
    const std::wstring path = TracePath(given);
    const std::wstring junitPath = junit.empty() ? std::wstring() : FullPath(Utf8ToWide(junit));
    const ULONGLONG start = GetTickCount64();
    TraceFiles files(path);
    Trace trace;
    const TraceReading reading = ReadTrace(files, trace);
    if (reading.outOfMemory) {
        throw CannotDo(given + ": " + reading.error);
    }
    if (!reading.ok) {
        throw CannotDo(given + ": not a trace: " + reading.error);
    }
    SpyReport report;
    try {
        report = MakeSpyReport(
            trace, std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kSpyBits + ")", given,
            static_cast<double>(GetTickCount64() - start) / 1000.0, LifeOf(trace.header));
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kSpyBitsNumber));
    }
    // exitCode is set before the JUnit write, so it holds the report's verdict even when
    // ReportWithoutJunit is thrown.
    exitCode = report.exitCode;
    if (!junit.empty()) {
        // Checked once the parts the trace goes on in are known.
        CheckOutputs({JunitOutput(junit, junitPath)}, files.Read(), "report");
        try {
            WriteFileAtomically(junitPath, report.junit);
        } catch (const CannotDo& e) {
            throw ReportWithoutJunit(report.text, e.what());
        }
    }
    return report.text;
}

namespace {

// "Traces in <shown>: N" and a line for each trace in folder, newest first.
std::string ListOneFolder(const std::wstring& folder, const std::string& shown) {
    WIN32_FIND_DATAW found{};
    Owned find(FindFirstFileExW((folder + L"\\*.drvspy").c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0));
    std::vector<ListedTrace> listed;
    std::map<std::string, std::string> lines; // by file name
    // A folder with no *.drvspy file is not an error; it is listed with a count of 0.
    if (find.Get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            throw CannotDo(Failed(folder, error));
        }
    } else {
        do {
            const std::wstring name = found.cFileName;
            // Folders and later parts are skipped, so each trace is listed once, under its first
            // file.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLaterPart(name)) {
                continue;
            }
            // Each trace is judged as it is read and only its header kept for
            // the order: the folder's traces together would not fit.
            ListedTrace entry;
            entry.fileName = WideToUtf8(name);
            {
                TraceFiles files(folder + L"\\" + name);
                Trace trace;
                const TraceReading reading = ReadTrace(files, trace);
                entry.ok = reading.ok;
                entry.error = reading.error;
                if (entry.ok) {
                    entry.life = LifeOf(trace.header);
                    entry.trace = std::move(trace);
                }
                try {
                    // When the reader ran out of memory, its error is shown before the file name.
                    // Otherwise ListLine builds the line from the entry while the entry still
                    // holds the whole trace.
                    lines[entry.fileName] = reading.outOfMemory
                                                ? reading.error + "  " + entry.fileName
                                                : ListLine(entry);
                } catch (const std::bad_alloc&) {
                    lines[entry.fileName] = TooLargeToRead(kSpyBitsNumber) + "  " + entry.fileName;
                }
            }
            // Replacing the trace with a fresh one that keeps only the header releases the events
            // before the next file is read.
            TraceHeader header = std::move(entry.trace.header);
            entry.trace = Trace();
            entry.trace.header = std::move(header);
            listed.push_back(std::move(entry));
        } while (FindNextFileW(find.Get(), &found));
    }
    // Lines are looked up by file name after sorting, because the map holds them by name and not
    // in the order of listed.
    SortNewestFirst(listed);
    std::string out = "Traces in " + shown + ": " + std::to_string(listed.size()) + "\n";
    for (const ListedTrace& entry : listed) {
        out += lines[entry.fileName] + "\n";
    }
    return out;
}

} // namespace

std::string ListTraceFolder(const std::string& given) {
    // A named folder is listed on its own; a file or a missing path is refused, and the message
    // says which of the two it is.
    if (!given.empty()) {
        const std::wstring folder = FullPath(Utf8ToWide(given));
        if (!IsFolder(folder)) {
            throw CannotDo(given +
                           (Exists(folder) ? ": a file, not a folder" : ": no such folder"));
        }
        return ListOneFolder(folder, given);
    }
    // The folder every stand-in of this version writes to unless told
    // otherwise, then the account's own, where earlier ones wrote.
    const std::wstring shared = SharedTracesFolder();
    const std::wstring account = AccountTracesFolder();
    std::string out;
    if (!shared.empty() && IsFolder(shared)) {
        out += ListOneFolder(shared, WideToUtf8(shared));
    }
    // The account folder is skipped when it is the same folder as the shared one, so no trace is
    // listed twice.
    if (!account.empty() && IsFolder(account) && !SameFile(account, shared)) {
        out += ListOneFolder(account, WideToUtf8(account) + " (where earlier stand-ins wrote)");
    }
    // Nothing listed means neither folder exists. The message names the shared folder when it is
    // known, otherwise the account's, and when both are empty it asks for a folder to be named.
    if (out.empty()) {
        const std::wstring named = shared.empty() ? account : shared;
        if (named.empty()) {
            throw CannotDo("ProgramData is not set: name the traces folder (DrvSpy list DIR)");
        }
        throw CannotDo(WideToUtf8(named) + ": no such folder (no trace was written there yet)");
    }
    return out;
}
