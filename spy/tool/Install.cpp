#include "spy/tool/Install.h"

#include <windows.h>

#include <functional>
#include <vector>

#include "contract/PeImage.h"
#include "drvtest_version.h"
#include "helpers/Ansi.h"
#include "spy/tool/Files.h"

namespace {

constexpr wchar_t kDriver[] = L"MurroTolvane.dll";
constexpr wchar_t kVendor[] = L"MurroTolvane.vendor.dll";
constexpr wchar_t kIni[] = L"DrvSpy.ini";

#ifdef _WIN64
constexpr std::uint16_t kOwnMachine = kMachineAmd64;
#else
constexpr std::uint16_t kOwnMachine = kMachineI386;
#endif

std::wstring VersionString(const std::vector<char>& block, const std::wstring& name) {
    struct Translation {
        WORD language, codePage;
    };
    Translation* translations = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &bytes) ||
        bytes < sizeof(Translation)) {
        return {};
    }
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
        wchar_t key[64];
        swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\", translations[i].language,
                 translations[i].codePage);
        wchar_t* value = nullptr; // inside block
        UINT length = 0;
        if (VerQueryValueW(block.data(), (key + name).c_str(), reinterpret_cast<void**>(&value),
                           &length) &&
            value && length > 0) {
            std::wstring text(value, length);
            while (!text.empty() && text.back() == L'\0') {
                text.pop_back();
            }
            return text;
        }
    }
    return {};
}

// The folder as given, made full, and checked to be a folder.
std::wstring Folder(const std::string& given) {
    const std::wstring folder = FullPath(Utf8ToWide(given));
    if (!Exists(folder)) {
        throw CannotDo(given + ": no such folder");
    }
    if (!IsFolder(folder)) {
        throw CannotDo(given + ": a file, not a folder: give the folder that holds " +
                       WideToUtf8(kDriver));
    }
    return folder;
}

// The vendor's driver must be a DLL that this DrvSpy's stand-in can stand
// in for: a 64-bit POS program cannot load a 32-bit stand-in.
void CheckDriver(const std::wstring& dll) {
    const std::string shown = WideToUtf8(dll);
    if (!Exists(dll)) {
        throw CannotDo(shown + ": no such file: the folder holds no driver to stand in for");
    }
    if (IsFolder(dll)) {
        throw CannotDo(shown + ": a folder, not a DLL");
    }
    const PeInfo info = ReadPeHeader(ReadHead(dll));
    if (info.kind == PeKind::NotPe) {
        throw CannotDo(shown + ": not a Windows DLL: " + info.problem);
    }
    if (info.kind == PeKind::NotDll) {
        throw CannotDo(shown + ": a program, not a DLL");
    }
    if (info.machine != kOwnMachine) {
        const std::string advice =
            OtherBitnessAdvice(info.machine, "DrvSpy.exe", DRVTEST_VERSION_STRING);
        if (!advice.empty()) {
            throw CannotDo(advice);
        }
        throw CannotDo("this driver is built for " + MachineName(info.machine) +
                       ": DrvSpy stands in for 32-bit and 64-bit x86 drivers");
    }
}

std::wstring StandInSource() {
    const std::wstring source = FolderOf(OwnExePath()) + L"\\spy\\" + kDriver;
    if (!Exists(source) || !IsStandIn(source)) {
        throw CannotDo(WideToUtf8(source) +
                       ": the stand-in is missing: DrvSpy.exe must stay beside its spy folder");
    }
    return source;
}

// Steps that are undone, last first, unless the whole install succeeds.
class Undo {
public:
    ~Undo() {
        if (!done_) {
            for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
                (*it)();
            }
        }
    }
    void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void Done() { done_ = true; }

private:
    std::vector<std::function<void()>> steps_;
    bool done_ = false;
};

std::string MoveFailed(const std::wstring& from, const std::wstring& to, DWORD error) {
    return Failed(from, error) + " (moving it to " + WideToUtf8(to) + ")";
}

void Move(const std::wstring& from, const std::wstring& to) {
    // Never MOVEFILE_REPLACE_EXISTING: the target is the vendor's name.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        throw CannotDo(MoveFailed(from, to, GetLastError()));
    }
}

// The first change of an install or a removal: a folder under Program Files
// is read-only to a standard account, and this is where that shows, before
// anything has moved.
[[noreturn]] void RefuseFirstChange(const std::wstring& folder, const std::string& failed,
                                    DWORD error) {
    if (error == ERROR_ACCESS_DENIED) {
        throw CannotDo(WideToUtf8(folder) +
                       ": this account may not change files in the folder; nothing changed "
                       "(run DrvSpy from a command prompt opened as administrator)");
    }
    throw CannotDo(failed);
}

void CopyFirst(const std::wstring& folder, const std::wstring& from, const std::wstring& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) {
        const DWORD error = GetLastError();
        RefuseFirstChange(folder, Failed(to, error) + " (copying the stand-in)", error);
    }
}

void MoveFirst(const std::wstring& folder, const std::wstring& from, const std::wstring& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        RefuseFirstChange(folder, MoveFailed(from, to, error), error);
    }
}

std::string IniText(const std::wstring& traces) {
    // UTF-8 with its mark, so that Notepad shows a path outside ASCII as it is.
    return "\xEF\xBB\xBF[DrvSpy]\r\ntraces=" + WideToUtf8(traces) + "\r\n";
}

std::string TracesWhere(const std::wstring& traces, const std::wstring& ini) {
    if (!traces.empty()) {
        return "traces go to " + WideToUtf8(traces) + " (written in " + WideToUtf8(ini) + ")";
    }
    if (Exists(ini)) {
        return "traces go to the folder that " + WideToUtf8(ini) + " names";
    }
    return "traces go to %LOCALAPPDATA%\\Tolvane\\DrvSpy of the account the POS program runs "
           "under";
}

// A name beside path that does not exist yet.
std::wstring FreeName(const std::wstring& path, const wchar_t* suffix) {
    for (int i = 1;; ++i) {
        const std::wstring name = path + suffix + (i > 1 ? std::to_wstring(i) : std::wstring());
        if (!Exists(name)) {
            return name;
        }
    }
}

} // namespace

bool IsStandIn(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return false;
    }
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        return false;
    }
    return VersionString(block, L"ProductName") == L"DrvSpy" &&
           VersionString(block, L"InternalName") == L"DrvSpy stand-in";
}

std::string InstallStandIn(const std::string& folderGiven, const std::string& tracesGiven) {
    const std::wstring folder = Folder(folderGiven);
    const std::wstring dll = folder + L"\\" + kDriver;
    const std::wstring vendor = folder + L"\\" + kVendor;
    const std::wstring ini = folder + L"\\" + kIni;
    CheckDriver(dll);
    const std::wstring source = StandInSource();
    const std::wstring traces =
        tracesGiven.empty() ? std::wstring() : FullPath(Utf8ToWide(tracesGiven));
    const bool update = IsStandIn(dll);
    if (!update && Exists(vendor)) {
        throw CannotDo(WideToUtf8(vendor) +
                       " already exists: a MurroTolvane.dll that is no stand-in beside it would "
                       "be lost; nothing changed (move one of the two away first)");
    }
    Undo undo;
    // The stand-in copied in under a name of its own first: a full disk or a
    // read-only folder stops the install before the vendor's file moves.
    const std::wstring fresh = FreeName(dll, L".drvspy-new");
    CopyFirst(folder, source, fresh);
    undo.Add([fresh] { DeleteFileW(fresh.c_str()); });
    if (!traces.empty()) {
        const FileBytes old = ReadWholeFile(ini, 1 << 20);
        WriteFileAtomically(ini, IniText(traces));
        undo.Add([ini, old] {
            if (old.bytes) {
                try {
                    WriteFileAtomically(ini, *old.bytes);
                } catch (const CannotDo&) {
                }
            } else {
                DeleteFileW(ini.c_str());
            }
        });
    }
    std::wstring retired; // an older stand-in, moved aside
    if (update) {
        retired = FreeName(dll, L".drvspy-old");
        Move(dll, retired);
        undo.Add(
            [dll, retired] { MoveFileExW(retired.c_str(), dll.c_str(), MOVEFILE_WRITE_THROUGH); });
    } else {
        Move(dll, vendor);
        undo.Add(
            [dll, vendor] { MoveFileExW(vendor.c_str(), dll.c_str(), MOVEFILE_WRITE_THROUGH); });
    }
    Move(fresh, dll);
    undo.Done();
    std::string out;
    if (update) {
        // A running POS program keeps the old stand-in mapped: it cannot be
        // deleted until then, and is gone at the next restart.
        if (!DeleteFileW(retired.c_str())) {
            MoveFileExW(retired.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        }
        out = "updated the stand-in in " + WideToUtf8(folder) + "\n";
    } else {
        out = "installed the stand-in in " + WideToUtf8(folder) + ": the vendor's driver is now " +
              WideToUtf8(vendor) + "\n";
    }
    out += TracesWhere(traces, ini) + "\n";
    out += "restart the POS program: it loads the stand-in when it starts\n";
    return out;
}

std::string RemoveStandIn(const std::string& folderGiven) {
    const std::wstring folder = Folder(folderGiven);
    const std::wstring dll = folder + L"\\" + kDriver;
    const std::wstring vendor = folder + L"\\" + kVendor;
    const std::wstring ini = folder + L"\\" + kIni;
    if (!Exists(dll) || IsFolder(dll) || !IsStandIn(dll)) {
        throw CannotDo(WideToUtf8(dll) +
                       (Exists(dll) ? " is not DrvSpy's stand-in" : " does not exist") +
                       ": nothing changed");
    }
    if (!Exists(vendor) || IsFolder(vendor)) {
        throw CannotDo(WideToUtf8(vendor) +
                       " does not exist: there is no vendor's driver to put back; nothing changed");
    }
    const std::wstring retired = FreeName(dll, L".drvspy-old");
    MoveFirst(folder, dll, retired);
    try {
        Move(vendor, dll);
    } catch (const CannotDo&) {
        MoveFileExW(retired.c_str(), dll.c_str(), MOVEFILE_WRITE_THROUGH);
        throw;
    }
    std::string out = "put the vendor's driver back in " + WideToUtf8(folder) + "\n";
    if (!DeleteFileW(retired.c_str())) {
        // Loaded by a running POS program: gone at the next restart.
        MoveFileExW(retired.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        out += "the stand-in is still loaded by a running program; restart it (the file " +
               WideToUtf8(FileNameOf(retired)) + " goes at the next restart of Windows)\n";
    }
    if (Exists(ini)) {
        DeleteFileW(ini.c_str());
    }
    out += "the traces stay where they are; restart the POS program\n";
    return out;
}
