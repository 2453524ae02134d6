#pragma once
// A trace on disk as the portable reader takes it: the file given and the
// parts it continues in beside it, read a piece at a time, a part's lines
// read again for a finding, and every file it asked for remembered (so that
// no output may overwrite one of them). Shared by every command that reads
// traces.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "spy/report/Trace.h"

// The trace named on the command line, as a full path; a folder or a
// missing file is refused (CannotDo).
std::wstring TracePath(const std::string& given);

// A file a command writes beside what it prints, and the kind of file it
// may replace: an existing file of another kind (a trace given by mistake)
// would be lost.
struct OutputFile {
    std::string given;      // as on the command line
    std::wstring path;      // full
    const char* what;       // "the JUnit file"
    const char* holds;      // "the JUnit report"
    const char* kind;       // "JUnit report"
    const char* replacedBy; // "--junit"
    bool (*isKind)(std::string_view head);
};

// --junit's file, which only an earlier JUnit report may stand in.
OutputFile JunitOutput(const std::string& given, const std::wstring& path);

// Refuses (CannotDo) an output that is one of the files read, the same file
// as another output, a folder, or an existing file of another kind. reader:
// "report", "diff": the command whose files they are.
void CheckOutputs(const std::vector<OutputFile>& outputs, const std::vector<std::wstring>& inputs,
                  const char* reader);

// A part ends at 64 MiB; anything much bigger is no part of ours.
inline constexpr unsigned long long kPartLimit = 80ull << 20;

// The bitness DrvSpy was built for: "64-bit", and 64, or the 32-bit ones.
#ifdef _WIN64
inline constexpr const char* kSpyBits = "64-bit";
inline constexpr int kSpyBitsNumber = 64;
#else
inline constexpr const char* kSpyBits = "32-bit";
inline constexpr int kSpyBitsNumber = 32;
#endif

class TraceFiles : public TraceSource {
public:
    explicit TraceFiles(std::wstring path);

    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override;
    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override;

    // Every file the reader asked for: the trace and the parts it went on in.
    const std::vector<std::wstring>& Read() const { return read_; }

private:
    std::wstring PathOf(const std::string& name) const;

    std::wstring path_;
    std::vector<std::wstring> read_;
};
