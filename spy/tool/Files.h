#pragma once
// The file operations DrvSpy's commands are made of, with the system's
// reason on failure. Paths are full UTF-16 paths.
#include <windows.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Ends a command with exit code 2; what() is the one line for stderr.
class CannotDo : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool Exists(const std::wstring& path);
bool IsFolder(const std::wstring& path);

// The whole file, or the reason it cannot be read. limit: the largest file
// read (a bigger one is refused, not read in part).
struct FileBytes {
    std::optional<std::string> bytes;
    std::string error;
};
FileBytes ReadWholeFile(const std::wstring& path, unsigned long long limit);

// The file's bytes handed to take a piece at a time, as ReadWholeFile reads
// them; false and the reason when it cannot be read.
bool ReadFileInPieces(const std::wstring& path, unsigned long long limit,
                      const std::function<void(std::string_view bytes)>& take, std::string& error);

// length bytes at offset of a file, fewer when it ends before (or is no
// longer there: none).
std::string ReadFileRange(const std::wstring& path, unsigned long long offset, std::size_t length);

// The first bytes of a file, up to 64 KiB (for its PE headers).
std::string ReadHead(const std::wstring& path);

// Written through to the disk under a temporary name beside it, then moved
// into place: a crash leaves the old file or the new one.
void WriteFileAtomically(const std::wstring& path, const std::string& bytes);

// Whether the two paths name one file (the same name in another case, or
// another name for it); false when either is not there.
bool SameFile(const std::wstring& a, const std::wstring& b);

// path and the folders above it that are missing, made; those made are
// added to created, outermost first. Throws CannotDo when one cannot be.
void CreateFolders(const std::wstring& path, std::vector<std::wstring>& created);

// The folder that holds path, without its last separator.
std::wstring FolderOf(const std::wstring& path);
std::wstring FileNameOf(const std::wstring& path);
std::wstring FullPath(const std::wstring& path);
std::wstring OwnExePath();

// "<path>: <the system's message>" for the last error, in UTF-8.
std::string Failed(const std::wstring& path, DWORD error);
