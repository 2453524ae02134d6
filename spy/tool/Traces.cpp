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
#include "spy/tool/Liveness.h"
#include "spy/tool/InstallRules.h"

namespace {

// A part ends at 64 MiB; anything much bigger is no part of ours.
constexpr unsigned long long kPartLimit = 80ull << 20;

#ifdef _WIN64
constexpr const char* kBits = "64-bit";
constexpr int kBitsNumber = 64;
#else
constexpr const char* kBits = "32-bit";
constexpr int kBitsNumber = 32;
#endif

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

// The trace at path and the parts it continues in, from the same folder:
// the reader names a part by the plain file name it checked, takes its
// bytes a piece at a time and reads a part's lines again for a finding.
class TraceFiles : public TraceSource {
public:
    explicit TraceFiles(std::wstring path) : path_(std::move(path)) {}

    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        read_.push_back(PathOf(name));
        return ReadFileInPieces(read_.back(), kPartLimit, take, error);
    }

    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        return ReadFileRange(PathOf(name), offset, length);
    }

    // Every file the reader asked for: the trace and the parts it went on in.
    const std::vector<std::wstring>& Read() const { return read_; }

private:
    std::wstring PathOf(const std::string& name) const {
        return name.empty() ? path_ : FolderOf(path_) + L"\\" + Utf8ToWide(name);
    }

    std::wstring path_;
    std::vector<std::wstring> read_;
};

// A file that --junit may replace: not one the report reads, and, when
// it is there, an earlier JUnit report rather than anything else (a trace
// given by mistake would be lost).
void CheckJunitTarget(const std::wstring& junit, const std::string& given,
                      const std::vector<std::wstring>& inputs) {
    for (const std::wstring& input : inputs) {
        if (SameFile(junit, input)) {
            throw CannotDo(given + ": the JUnit file would overwrite " + WideToUtf8(input) +
                           ", which this report reads; give another file");
        }
    }
    if (IsFolder(junit)) {
        throw CannotDo(given + ": a folder, not a file for the JUnit report");
    }
    if (Exists(junit)) {
        const std::string head = ReadFileRange(junit, 0, 4096);
        if (!head.empty() && !IsJunitReport(head)) {
            throw CannotDo(given + ": the file exists and is no JUnit report, which is all that "
                                   "--junit replaces; give another file");
        }
    }
}
// A later part of a trace: "<name>.partN.drvspy".
bool IsLaterPart(const std::wstring& name) {
    const std::size_t dot = name.rfind(L".part");
    if (dot == std::wstring::npos) {
        return false;
    }
    std::size_t at = dot + 5;
    const std::size_t digits = at;
    while (at < name.size() && name[at] >= L'0' && name[at] <= L'9') {
        ++at;
    }
    return at > digits && name.compare(at, std::wstring::npos, L".drvspy") == 0;
}

} // namespace

std::string ReportTraceFile(const std::string& given, const std::string& junit, int& exitCode) {
    const std::wstring path = FullPath(Utf8ToWide(given));
    if (IsFolder(path)) {
        throw CannotDo(given + ": a folder, not a trace: DrvSpy list " + given +
                       " shows the traces in it");
    }
    if (!Exists(path)) {
        throw CannotDo(given + ": no such file");
    }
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
            trace, std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kBits + ")", given,
            static_cast<double>(GetTickCount64() - start) / 1000.0, LifeOf(trace.header));
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kBitsNumber));
    }
    exitCode = report.exitCode;
    if (!junit.empty()) {
        // Checked once the parts the trace goes on in are known.
        CheckJunitTarget(junitPath, junit, files.Read());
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
    if (find.Get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            throw CannotDo(Failed(folder, error));
        }
    } else {
        do {
            const std::wstring name = found.cFileName;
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
                    lines[entry.fileName] = reading.outOfMemory
                                                ? reading.error + "  " + entry.fileName
                                                : ListLine(entry);
                } catch (const std::bad_alloc&) {
                    lines[entry.fileName] = TooLargeToRead(kBitsNumber) + "  " + entry.fileName;
                }
            }
            TraceHeader header = std::move(entry.trace.header);
            entry.trace = Trace();
            entry.trace.header = std::move(header);
            listed.push_back(std::move(entry));
        } while (FindNextFileW(find.Get(), &found));
    }
    SortNewestFirst(listed);
    std::string out = "Traces in " + shown + ": " + std::to_string(listed.size()) + "\n";
    for (const ListedTrace& entry : listed) {
        out += lines[entry.fileName] + "\n";
    }
    return out;
}

} // namespace

std::string ListTraceFolder(const std::string& given) {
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
    if (!account.empty() && IsFolder(account) && !SameFile(account, shared)) {
        out += ListOneFolder(account, WideToUtf8(account) + " (where earlier stand-ins wrote)");
    }
    if (out.empty()) {
        const std::wstring named = shared.empty() ? account : shared;
        if (named.empty()) {
            throw CannotDo("ProgramData is not set: name the traces folder (DrvSpy list DIR)");
        }
        throw CannotDo(WideToUtf8(named) + ": no such folder (no trace was written there yet)");
    }
    return out;
}
