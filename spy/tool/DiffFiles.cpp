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
#include "spy/tool/InstallRules.h"

namespace {

// A part ends at 64 MiB; anything much bigger is no part of ours.
constexpr unsigned long long kPartLimit = 80ull << 20;

#ifdef _WIN64
constexpr const char* kBits = "64-bit";
#else
constexpr const char* kBits = "32-bit";
#endif

// One trace's files, the first by its path and the parts it continues in
// beside it; every file asked for is remembered, for the JUnit file's check.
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

    const std::vector<std::wstring>& Read() const { return read_; }

private:
    std::wstring PathOf(const std::string& name) const {
        return name.empty() ? path_ : FolderOf(path_) + L"\\" + Utf8ToWide(name);
    }

    std::wstring path_;
    std::vector<std::wstring> read_;
};

// The same name in another case, or another name of the same file (a
// short name, a hard link).
bool OneFile(const std::wstring& a, const std::wstring& b) {
    if (CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info[2]{};
    const std::wstring* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        OwnedHandle file(CreateFileW(paths[i]->c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file || !GetFileInformationByHandle(file.Get(), &info[i])) {
            return false;
        }
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

void RefuseInput(const std::wstring& junit, const std::string& given,
                 const std::vector<std::wstring>& inputs) {
    for (const std::wstring& input : inputs) {
        if (OneFile(junit, input)) {
            throw CannotDo(given + ": the JUnit file would overwrite " + WideToUtf8(input) +
                           ", which this diff reads; give another file");
        }
    }
    if (IsFolder(junit)) {
        throw CannotDo(given + ": a folder, not a file for the JUnit report");
    }
    // A file given by mistake would be lost: only an earlier report is replaced.
    if (Exists(junit)) {
        const std::string head = ReadFileRange(junit, 0, 4096);
        if (!head.empty() && !IsJunitReport(head)) {
            throw CannotDo(given + ": the file exists and is no JUnit report, which is all that "
                                   "--junit replaces; give another file");
        }
    }
}

std::wstring TracePath(const std::string& given) {
    const std::wstring path = FullPath(Utf8ToWide(given));
    if (IsFolder(path)) {
        throw CannotDo(given + ": a folder, not a trace: DrvSpy list " + given +
                       " shows the traces in it");
    }
    if (!Exists(path)) {
        throw CannotDo(given + ": no such file");
    }
    return path;
}

} // namespace

std::string DiffTraceFiles(const std::string& a, const std::string& b, const std::string& junit,
                           double timeFactor, int& exitCode) {
    TraceFiles files[2] = {TraceFiles(TracePath(a)), TraceFiles(TracePath(b))};
    const std::wstring junitPath = junit.empty() ? std::wstring() : FullPath(Utf8ToWide(junit));
    if (!junit.empty()) {
        RefuseInput(junitPath, junit, {FullPath(Utf8ToWide(a)), FullPath(Utf8ToWide(b))});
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
                           std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kBits + ")", a,
                           b, static_cast<double>(GetTickCount64() - start) / 1000.0);
    } catch (const std::bad_alloc&) {
        throw CannotDo(a + " and " + b + ": " + TooLargeToRead(sizeof(void*) == 8 ? 64 : 32));
    }
    if (!junit.empty()) {
        std::vector<std::wstring> inputs = files[0].Read();
        inputs.insert(inputs.end(), files[1].Read().begin(), files[1].Read().end());
        RefuseInput(junitPath, junit, inputs);
        WriteFileAtomically(junitPath, report.junit);
    }
    exitCode = report.exitCode;
    return report.text;
}
