#include "spy/tool/Files.h"

#include <algorithm>
#include <vector>

#include "helpers/Ansi.h"
#include "helpers/OwnedHandle.h"
#include "helpers/SystemMessage.h"

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Failed(const std::wstring& path, DWORD error) {
    return WideToUtf8(path) + ": " + SystemMessage(error);
}

bool ReadFileInPieces(const std::wstring& path, unsigned long long limit,
                      const std::function<void(std::string_view bytes)>& take, std::string& error) {
    // The stand-in may still be writing the trace: share everything.
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = SystemMessage(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size)) {
        error = SystemMessage(GetLastError());
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) > limit) {
        error = "larger than " + std::to_string(limit >> 20) + " MiB";
        return false;
    }
    // What it holds now: the lines written meanwhile are for the next read.
    std::size_t left = static_cast<std::size_t>(size.QuadPart);
    std::string piece(std::min<std::size_t>(left, 1 << 20), '\0');
    while (left > 0) {
        DWORD got = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(left, piece.size()));
        if (!ReadFile(file.Get(), piece.data(), chunk, &got, nullptr)) {
            error = SystemMessage(GetLastError());
            return false;
        }
        if (got == 0) {
            break; // shorter than it was a moment ago
        }
        take(std::string_view(piece.data(), got));
        left -= got;
    }
    return true;
}

FileBytes ReadWholeFile(const std::wstring& path, unsigned long long limit) {
    FileBytes result;
    std::string bytes;
    if (!ReadFileInPieces(
            path, limit, [&bytes](std::string_view piece) { bytes.append(piece); }, result.error)) {
        return result;
    }
    result.bytes = std::move(bytes);
    return result;
}

std::string ReadFileRange(const std::wstring& path, unsigned long long offset, std::size_t length) {
    // The stand-in may still be writing the trace: share everything.
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!file || length > (1u << 24) || !SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN)) {
        return {};
    }
    std::string bytes(length, '\0');
    DWORD got = 0;
    if (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(length), &got, nullptr)) {
        return {};
    }
    bytes.resize(got);
    return bytes;
}

std::string ReadHead(const std::wstring& path) {
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        throw CannotDo(Failed(path, GetLastError()));
    }
    std::string head(64 * 1024, '\0');
    DWORD got = 0;
    if (!ReadFile(file.Get(), head.data(), static_cast<DWORD>(head.size()), &got, nullptr)) {
        throw CannotDo(Failed(path, GetLastError()));
    }
    head.resize(got);
    return head;
}

void WriteFileAtomically(const std::wstring& path, const std::string& bytes) {
    // The temporary name is ours: a failure names the file asked for, and a
    // folder that is not there, the folder.
    const auto refuse = [&path](DWORD error) -> CannotDo {
        const std::wstring folder = FolderOf(path);
        if ((error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) && !IsFolder(folder)) {
            return CannotDo(WideToUtf8(folder) + ": no such folder (for " +
                            WideToUtf8(FileNameOf(path)) + ")");
        }
        return CannotDo(Failed(path, error));
    };
    const std::wstring temporary = path + L".drvspy-new";
    {
        OwnedHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
        if (!file) {
            throw refuse(GetLastError());
        }
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) ||
            written != bytes.size() || !FlushFileBuffers(file.Get())) {
            const DWORD error = GetLastError();
            file.Reset();
            DeleteFileW(temporary.c_str());
            throw refuse(error);
        }
    }
    if (!MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        throw refuse(error);
    }
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
    if (CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL) {
        return true;
    }
    // Another name for the same file: a short name, a hard link.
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

void CreateFolders(const std::wstring& path, std::vector<std::wstring>& created) {
    if (IsFolder(path)) {
        return;
    }
    const std::wstring parent = FolderOf(path);
    if (parent.size() < path.size() && parent != L"." && !parent.empty() && parent.back() != L':' &&
        parent.find_first_not_of(L"\\/") != std::wstring::npos) {
        CreateFolders(parent, created);
    }
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS && IsFolder(path)) {
            return;
        }
        if (error == ERROR_ALREADY_EXISTS) {
            throw CannotDo(WideToUtf8(path) + ": a file, not a folder");
        }
        throw CannotDo(Failed(path, error));
    }
    created.push_back(path);
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

std::wstring FileNameOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FullPath(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        throw CannotDo(Failed(path, GetLastError()));
    }
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    full.resize(length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) {
        full.pop_back();
    }
    return full;
}

std::wstring OwnExePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throw CannotDo("DrvSpy.exe cannot find its own path: " + SystemMessage(GetLastError()));
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}
