/*
 * Gives the portable trace reader its file access on Windows and holds the output rules that every
 * trace command shares. TraceFiles maps each part name the reader asks for to a path in the
 * trace's folder and records every path before reading it. After ReadTrace, its Read() list
 * therefore holds every file the trace spans. CheckOutputs is given that list so it can refuse an
 * output that would overwrite one of them.
 */
#include "spy/tool/TraceFiles.h"

#include <windows.h>

#include <utility>

#include "helpers/Ansi.h"
#include "spy/tool/Files.h"
#include "spy/tool/InstallRules.h"

TraceFiles::TraceFiles(std::wstring path) : path_(std::move(path)) {}

bool TraceFiles::ReadPart(const std::string& name,
                          const std::function<void(std::string_view)>& take, std::string& error) {
    // The path is recorded before it is read, so a part that fails to read is still among the
    // files an output may not replace.
    read_.push_back(PathOf(name));
    return ReadFileInPieces(read_.back(), kPartLimit, take, error);
}

std::string TraceFiles::ReadPartAgain(const std::string& name, std::size_t offset,
                                      std::size_t length) {
    return ReadFileRange(PathOf(name), offset, length);
}

// The reader names a part by the plain file name it checked, in the first
// part's folder.
std::wstring TraceFiles::PathOf(const std::string& name) const {
    // An empty name stands for the file given. Any other name is joined to the folder of path_;
    // for example, t.part2.drvspy in the folder of C:\T\t.drvspy.
    return name.empty() ? path_ : FolderOf(path_) + L"\\" + Utf8ToWide(name);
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

void CheckOutputs(const std::vector<OutputFile>& outputs, const std::vector<std::wstring>& inputs,
                  const char* reader) {
    // Each output is compared with the inputs and with the outputs before it, so every pair is
    // checked once and the message names the later output of the pair.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputFile& out = outputs[i];
        for (const std::wstring& input : inputs) {
            if (SameFile(out.path, input)) {
                throw CannotDo(out.given + ": " + out.what + " would overwrite " +
                               WideToUtf8(input) + ", which this " + reader +
                               " reads; give another file");
            }
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (SameFile(out.path, outputs[k].path)) {
                throw CannotDo(out.given + ": the same file for " + outputs[k].what + " and " +
                               out.what + "; give two files");
            }
        }
        if (IsFolder(out.path)) {
            throw CannotDo(out.given + ": a folder, not a file for " + out.holds);
        }
        if (Exists(out.path)) {
            // Only the first 4096 bytes are read to judge the kind, and an existing file whose
            // head comes back empty is allowed.
            const std::string head = ReadFileRange(out.path, 0, 4096);
            if (!head.empty() && !out.isKind(head)) {
                throw CannotDo(out.given + ": the file exists and is no " + out.kind +
                               ", which is all that " + out.replacedBy +
                               " replaces; give another file");
            }
        }
    }
}

OutputFile JunitOutput(const std::string& given, const std::wstring& path) {
    return {given,          path,      "the JUnit file", "the JUnit report",
            "JUnit report", "--junit", IsJunitReport};
}
