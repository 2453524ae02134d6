#include "simulator/StateFile.h"

#include <windows.h>

#include "helpers/OwnedHandle.h"

namespace {

constexpr DWORD kMostBytes = 64 * 1024;

std::optional<std::string> ReadWhole(const std::wstring& path, bool& missing) {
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

} // namespace

LoadedState LoadStateFile(const std::wstring& path) {
    LoadedState loaded;
    bool missing = false;
    const std::optional<std::string> text = ReadWhole(path, missing);
    if (missing) {
        return loaded;
    }
    if (text) {
        loaded.state = sim::ReadUnitState(*text);
        if (loaded.state) {
            return loaded;
        }
    }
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
        if (!WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) ||
            written != text.size() || !FlushFileBuffers(file.Get())) {
            file.Reset();
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}
