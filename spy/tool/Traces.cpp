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
#include "spy/tool/Files.h"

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
        return ReadFileInPieces(PathOf(name), kPartLimit, take, error);
    }

    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        return ReadFileRange(PathOf(name), offset, length);
    }

private:
    std::wstring PathOf(const std::string& name) const {
        return name.empty() ? path_ : FolderOf(path_) + L"\\" + Utf8ToWide(name);
    }

    std::wstring path_;
};

std::wstring DefaultFolder() {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
    if (length == 0 || length >= 32768) {
        throw CannotDo("LOCALAPPDATA is not set: name the traces folder (DrvSpy list DIR)");
    }
    return std::wstring(value, length) + L"\\Tolvane\\DrvSpy";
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
        report = MakeSpyReport(trace,
                               std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kBits + ")",
                               given, static_cast<double>(GetTickCount64() - start) / 1000.0);
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kBitsNumber));
    }
    if (!junit.empty()) {
        WriteFileAtomically(FullPath(Utf8ToWide(junit)), report.junit);
    }
    exitCode = report.exitCode;
    return report.text;
}

std::string ListTraceFolder(const std::string& given) {
    const std::wstring folder = given.empty() ? DefaultFolder() : FullPath(Utf8ToWide(given));
    const std::string shown = given.empty() ? WideToUtf8(folder) : given;
    if (!IsFolder(folder)) {
        throw CannotDo(shown + (Exists(folder) ? ": a file, not a folder" : ": no such folder") +
                       (given.empty() ? " (no trace was written by this account yet)" : ""));
    }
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
