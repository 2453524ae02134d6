/*
 * Loads and saves the simulator's state file and holds the lock file that lets one process at a
 * time own it. LoadStateFile checks the folder, takes the lock with TakeLock, reads the text with
 * ReadWhole and parses it with sim::ReadUnitState; the lock handle goes back to the caller inside
 * LoadedState. SaveStateFile writes a temp file beside the target, flushes it and renames it over
 * the old one.
 */
#include "simulator/StateFile.h"

#include <windows.h>

#include "helpers/OwnedHandle.h"

namespace {

// Text above this size counts as unreadable, so the loader moves the file aside.
constexpr DWORD kMostBytes = 64 * 1024;

// missing is true only for file or path not found; any other open failure, or text past
// kMostBytes, gives nullopt with missing false.
std::optional<std::string> ReadWhole(const std::wstring& path, bool& missing) {
    // Sharing delete lets a rename or delete of this file go ahead while it is open for reading.
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    missing = false;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
        if (text.size() > kMostBytes) {
            return std::nullopt;
        }
    }
    return text;
}

// The folder the file is in, "." for a bare name.
std::wstring FolderOf(const std::wstring& path) {
    // Examples: counts.txt gives ., D:\sim\counts.txt gives D:\sim, and \counts.txt gives \.
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return L".";
    }
    // "C:\counts.txt" is in "C:\", not in the drive's current folder "C:".
    return slash == 0 || (slash == 2 && path[1] == L':') ? path.substr(0, slash + 1)
                                                         : path.substr(0, slash);
}

// The lock beside the file, or a notice saying why there is none. The
// holder writes its process id into it, for the notice of the next one.
OwnedHandle TakeLock(const std::wstring& path, std::wstring& notice) {
    const std::wstring lockPath = path + L".lock";
    // Write access with only reading shared, so a second simulator's open fails with a sharing
    // violation; delete-on-close removes the file with the last handle.
    OwnedHandle lock(CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (lock) {
        const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
        DWORD written = 0;
        SetEndOfFile(lock.Get());
        WriteFile(lock.Get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
        return lock;
    }
    const DWORD error = GetLastError();
    // Both errors are taken as another holder; any other error means no lock can be made here, and
    // an empty handle is returned.
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
        notice = L"State file " + path + L": cannot make its lock " + lockPath + L" (error " +
                 std::to_wstring(error) + L"); counts are not kept";
        return lock;
    }
    std::wstring holder;
    // The holder has write access and delete-on-close, so this open must share write and delete to
    // get in.
    OwnedHandle held(CreateFileW(lockPath.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    char text[16] = {};
    DWORD got = 0;
    // At most 15 bytes, keeping the final zero; only the leading digits count, so the holder's CR
    // LF is dropped.
    if (held && ReadFile(held.Get(), text, sizeof text - 1, &got, nullptr)) {
        for (DWORD i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
            holder += static_cast<wchar_t>(text[i]);
        }
    }
    notice = L"State file " + path + L" is kept by another simulator" +
             (holder.empty() ? std::wstring() : L" (process " + holder + L")") +
             L"; this one runs without it and keeps no counts";
    return lock;
}

} // namespace

LoadedState LoadStateFile(const std::wstring& path) {
    LoadedState loaded;
    const std::wstring folder = FolderOf(path);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        loaded.notice = L"State file " + path + L": the folder " + folder +
                        L" does not exist; counts are not kept";
        return loaded;
    }
    // Taken before the read: without the lock the counts are neither read nor kept.
    loaded.lock = TakeLock(path, loaded.notice);
    if (!loaded.lock) {
        return loaded;
    }
    bool missing = false;
    const std::optional<std::string> text = ReadWhole(path, missing);
    // No file yet: the lock is kept, with no state and no notice.
    if (missing) {
        return loaded;
    }
    if (text) {
        loaded.state = sim::ReadUnitState(*text);
        if (loaded.state) {
            return loaded;
        }
    }
    // Reached for a file too large, one that could not be opened or read, or text ReadUnitState
    // refused; an older .bad is replaced.
    const std::wstring bad = path + L".bad";
    const bool kept = MoveFileExW(path.c_str(), bad.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    loaded.notice = L"State file " + path + L" unreadable" +
                    (kept ? L", kept as " + bad : std::wstring()) + L"; default counts used";
    return loaded;
}

bool SaveStateFile(const std::wstring& path, const std::string& text) {
    // Same folder, so the rename never crosses volumes; the process id keeps
    // two simulators on one file from writing into each other's temp file.
    const std::wstring temp = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
    {
        OwnedHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            return false;
        }
        DWORD written = 0;
        // A short write fails the save, and the flush puts the data on disk before the rename
        // makes it the file.
        if (!WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) ||
            written != text.size() || !FlushFileBuffers(file.Get())) {
            // Closed first: the handle shares nothing, so DeleteFileW would fail while it is open.
            file.Reset();
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    // Write-through makes the call return only once the rename is on disk; on failure only the
    // temp file is removed.
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}
