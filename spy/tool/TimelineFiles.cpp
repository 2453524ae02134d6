#include "spy/tool/TimelineFiles.h"

#include <windows.h>

#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "drvtest_version.h"
#include "helpers/Ansi.h"
#include "spy/report/ReportText.h"
#include "spy/timeline/ChromeTrace.h"
#include "spy/timeline/TimelinePage.h"
#include "spy/tool/Files.h"
#include "spy/tool/InstallRules.h"
#include "spy/tool/Liveness.h"
#include "spy/tool/Traces.h"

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

// The trace's files, the first by its path and the parts it continues in
// beside it; every file asked for is remembered, for the outputs' check.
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

// An output file and the kind of file it may replace.
struct Output {
    std::string given;
    std::wstring path;
    const char* what; // "the page"
    const char* kind; // "DrvSpy page"
    bool (*isKind)(std::string_view head);
};

// As report's --junit: never a file read, nor another output, and an
// existing file only when it is an earlier output of the same kind (a trace
// given by mistake would be lost).
void CheckOutputs(const std::vector<Output>& outputs, const std::vector<std::wstring>& inputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& out = outputs[i];
        for (const std::wstring& input : inputs) {
            if (SameFile(out.path, input)) {
                throw CannotDo(out.given + ": " + out.what + " would overwrite " +
                               WideToUtf8(input) + ", which this report reads; give another file");
            }
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (CompareStringOrdinal(out.path.c_str(), -1, outputs[k].path.c_str(), -1, TRUE) ==
                    CSTR_EQUAL ||
                SameFile(out.path, outputs[k].path)) {
                throw CannotDo(out.given + ": the same file for " + outputs[k].what + " and " +
                               out.what + "; give two files");
            }
        }
        if (IsFolder(out.path)) {
            throw CannotDo(out.given + ": a folder, not a file for " + out.what);
        }
        if (Exists(out.path)) {
            const std::string head = ReadFileRange(out.path, 0, 4096);
            if (!head.empty() && !out.isKind(head)) {
                throw CannotDo(out.given + ": the file exists and is no " + out.kind +
                               ", which is all that " + out.what + " replaces; give another file");
            }
        }
    }
}

bool IsJunit(std::string_view head) {
    return IsJunitReport(head);
}
bool IsPage(std::string_view head) {
    return IsTimelinePage(head);
}
bool IsExport(std::string_view head) {
    return IsChromeTraceExport(head);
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

std::string Tool() {
    return std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kBits + ")";
}

// The trace read, or CannotDo.
void ReadOrRefuse(TraceFiles& files, Trace& trace, const std::string& given) {
    const TraceReading reading = ReadTrace(files, trace);
    if (reading.outOfMemory) {
        throw CannotDo(given + ": " + reading.error);
    }
    if (!reading.ok) {
        throw CannotDo(given + ": not a trace: " + reading.error);
    }
}

} // namespace

std::string ReportTraceWithPage(const std::string& given, const std::string& junit,
                                const std::string& html, int& exitCode) {
    const std::wstring path = TracePath(given);
    std::vector<Output> outputs;
    if (!junit.empty()) {
        outputs.push_back(
            {junit, FullPath(Utf8ToWide(junit)), "the JUnit file", "JUnit report", IsJunit});
    }
    outputs.push_back({html, FullPath(Utf8ToWide(html)), "the page", "page DrvSpy wrote", IsPage});
    // Refused before the trace is read, and again once its parts are known.
    CheckOutputs(outputs, {path});
    const ULONGLONG start = GetTickCount64();
    TraceFiles files(path);
    Trace trace;
    ReadOrRefuse(files, trace, given);
    SpyReport report;
    std::string page;
    try {
        const TraceLife life = LifeOf(trace.header);
        report = MakeSpyReport(trace, Tool(), given,
                               static_cast<double>(GetTickCount64() - start) / 1000.0, life);
        page = MakeTimelinePage(trace, CheckTrace(trace, life), Tool(), given, life);
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kBitsNumber));
    }
    CheckOutputs(outputs, files.Read());
    try {
        if (!junit.empty()) {
            WriteFileAtomically(outputs.front().path, report.junit);
        }
        WriteFileAtomically(outputs.back().path, page);
    } catch (const CannotDo& e) {
        throw ReportWithoutJunit(report.text, e.what());
    }
    exitCode = report.exitCode;
    return report.text;
}

std::string ExportTraceFile(const std::string& given, const std::string& chrome, int& exitCode) {
    const std::wstring path = TracePath(given);
    const std::vector<Output> outputs = {{chrome, FullPath(Utf8ToWide(chrome)), "the export",
                                          "trace export DrvSpy wrote", IsExport}};
    CheckOutputs(outputs, {path});
    TraceFiles files(path);
    Trace trace;
    ReadOrRefuse(files, trace, given);
    std::vector<CheckResult> rows;
    std::string text;
    try {
        rows = CheckTrace(trace, LifeOf(trace.header));
        text = MakeChromeTrace(trace, rows);
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kBitsNumber));
    }
    CheckOutputs(outputs, files.Read());
    WriteFileAtomically(outputs.front().path, text);
    exitCode = ExitCodeFor(rows);
    std::size_t calls = 0;
    for (const TraceEvent& e : trace.events) {
        calls += e.kind == EventKind::Call ? 1 : 0;
    }
    return "Wrote " + chrome + ": " + std::to_string(calls) +
           " calls for the browser's tracing page or Perfetto; the report: " + ContractWord(rows) +
           "\n";
}
