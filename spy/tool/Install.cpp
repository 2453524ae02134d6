#include "spy/tool/Install.h"

#include <windows.h>

#include <aclapi.h>

#include <functional>
#include <vector>

#include "contract/PeExports.h"
#include "contract/PeImage.h"
#include "drvtest_version.h"
#include "helpers/Ansi.h"
#include "helpers/OwnedHandle.h"
#include "helpers/SystemMessage.h"
#include "spy/standin/Settings.h"
#include "spy/tool/Files.h"
#include "spy/tool/InstallRules.h"

namespace {

constexpr wchar_t kDriver[] = L"MurroTolvane.dll";
constexpr wchar_t kVendor[] = L"MurroTolvane.vendor.dll";
constexpr wchar_t kIni[] = L"DrvSpy.ini";
// The names DrvSpy gives the stand-in beside the driver while it moves:
// no other program uses them.
constexpr wchar_t kFreshSuffix[] = L".drvspy-new";
constexpr wchar_t kRetiredSuffix[] = L".drvspy-old";
// A driver DLL is a few MiB at most; a bigger file is read no further.
constexpr unsigned long long kImageLimit = 256ull << 20;

#ifdef _WIN64
constexpr std::uint16_t kOwnMachine = kMachineAmd64;
#else
constexpr std::uint16_t kOwnMachine = kMachineI386;
#endif

// Owns memory the security functions hand out with LocalAlloc.
template <typename T> class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() {
        if (memory_) {
            LocalFree(memory_);
        }
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    T** Out() { return &memory_; }
    T* Get() const { return memory_; }

private:
    T* memory_ = nullptr;
};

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

// The whole file as a loader reads it.
PeFile ReadImage(const std::wstring& path) {
    const FileBytes file = ReadWholeFile(path, kImageLimit);
    if (!file.bytes) {
        throw CannotDo(WideToUtf8(path) + ": " + file.error);
    }
    return ReadPeFile(*file.bytes);
}

// The vendor's driver must be a whole DLL that this DrvSpy's stand-in can
// stand in for: a 64-bit POS program cannot load a 32-bit stand-in, and a
// copy cut short would not load at all.
PeFile CheckDriver(const std::wstring& dll) {
    const std::string shown = WideToUtf8(dll);
    if (!Exists(dll)) {
        throw CannotDo(shown + ": no such file: the folder holds no driver to stand in for");
    }
    if (IsFolder(dll)) {
        throw CannotDo(shown + ": a folder, not a DLL");
    }
    PeFile image = ReadImage(dll);
    const PeInfo& info = image.header;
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
    if (!image.complete) {
        throw CannotDo(shown + ": not a complete Windows DLL: " + image.problem);
    }
    return image;
}

// A POS program linked against the vendor's exports must find the same
// functions under the same names and numbers in the stand-in.
void CheckExports(const std::wstring& driver, const PeFile& vendor, const PeFile& standIn) {
    const std::vector<std::string> mismatches = ExportMismatches(vendor.exports, standIn.exports);
    if (mismatches.empty()) {
        return;
    }
    std::string line =
        WideToUtf8(driver) + ": the stand-in cannot stand in for this driver: " + mismatches[0];
    if (mismatches.size() > 1) {
        line += " (and " + std::to_string(mismatches.size() - 1) + " more difference" +
                (mismatches.size() > 2 ? "s" : "") + " in the exports)";
    }
    throw CannotDo(line + "; nothing changed");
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

// A name beside path that does not exist yet.
std::wstring FreeName(const std::wstring& path, const wchar_t* suffix) {
    for (int i = 1;; ++i) {
        const std::wstring name = path + suffix + (i > 1 ? std::to_wstring(i) : std::wstring());
        if (!Exists(name)) {
            return name;
        }
    }
}

// Gone now, or at the next restart of Windows when a running program still
// has it loaded; empty when gone now, else the line that says which.
std::string DeleteOrRetire(const std::wstring& file) {
    if (DeleteFileW(file.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    const std::string name = WideToUtf8(file);
    // Scheduling writes to the machine's registry: a standard account may not.
    if (MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return "the stand-in is still loaded by a running program; restart it (the file " + name +
               " goes at the next restart of Windows)";
    }
    return "the stand-in is still loaded by a running program and this account may not have " +
           name + " deleted at the next restart of Windows (" + SystemMessage(GetLastError()) +
           "): delete it by hand once the program is closed";
}

// The stand-in's copies that an install or a removal ended half-way left
// beside the driver: fresh copies by their name alone (a crash in the middle
// of the copy leaves one that is no whole DLL), retired ones when they are
// the stand-in.
std::vector<std::wstring> Leftovers(const std::wstring& folder) {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = folder + L"\\" + kDriver + L".drvspy-*";
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        const std::wstring name = data.cFileName;
        const std::wstring path = folder + L"\\" + name;
        const std::wstring suffix = name.substr(std::size(kDriver) - 1);
        const auto has = [&suffix](const wchar_t* prefix) {
            const std::wstring p(prefix);
            return suffix.compare(0, p.size(), p) == 0 &&
                   suffix.find_first_not_of(L"0123456789", p.size()) == std::wstring::npos;
        };
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            continue;
        }
        if (has(kFreshSuffix) || (has(kRetiredSuffix) && IsStandIn(path))) {
            found.push_back(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

std::string RemoveLeftovers(const std::vector<std::wstring>& leftovers) {
    std::string out;
    for (const std::wstring& file : leftovers) {
        const std::string line = DeleteOrRetire(file);
        if (!line.empty()) {
            out += line + "\n";
        }
    }
    return out;
}

std::wstring ExpandVariables(const std::wstring& path) {
    const DWORD needed = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
    if (needed == 0) {
        return path;
    }
    std::wstring expanded(needed, L'\0');
    const DWORD length = ExpandEnvironmentStringsW(path.c_str(), expanded.data(), needed);
    if (length == 0 || length > needed) {
        return path;
    }
    expanded.resize(length - 1);
    return expanded;
}

// The root of a drive letter path ("C:\"), else empty.
std::wstring DriveRoot(const std::wstring& path) {
    std::size_t at = 0;
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        at = 4;
    }
    if (path.size() >= at + 2 && path[at + 1] == L':') {
        return path.substr(at, 2) + L"\\";
    }
    return {};
}

// --traces DIR as the stand-in will find it: full, its variables expanded,
// and on a local disk, because the stand-in writes each call's line before
// the driver's function runs: on a share every call would wait on the network.
std::wstring GivenTracesFolder(const std::string& given) {
    const std::wstring folder = FullPath(ExpandVariables(Utf8ToWide(given)));
    const std::string shown = WideToUtf8(folder);
    const std::wstring root = DriveRoot(folder);
    if (IsUncPath(folder) || (!root.empty() && GetDriveTypeW(root.c_str()) == DRIVE_REMOTE)) {
        throw CannotDo(shown +
                       ": a network folder: the stand-in writes each call before the driver "
                       "runs it, so every call would wait on the network; give a folder on a "
                       "local disk; nothing changed");
    }
    if (Exists(folder) && !IsFolder(folder)) {
        throw CannotDo(shown + ": a file, not a folder for the traces; nothing changed");
    }
    return folder;
}

// Users (every account that logs on, the POS program's among them) may
// create, change and delete traces in the folder and below it. The folder's
// inherited entries stay.
void GrantUsersModify(const std::wstring& folder) {
    PACL oldAcl = nullptr; // inside descriptor
    LocalMemory<void> descriptor;
    DWORD error = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &oldAcl, nullptr, descriptor.Out());
    if (error != ERROR_SUCCESS) {
        throw CannotDo(Failed(folder, error) + " (reading who may write the traces folder)");
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0,
                                  0, 0, 0, 0, &users)) {
        throw CannotDo(Failed(folder, GetLastError()));
    }
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions =
        FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(users);
    LocalMemory<ACL> newAcl;
    error = SetEntriesInAclW(1, &access, oldAcl, newAcl.Out());
    if (error == ERROR_SUCCESS) {
        error =
            SetNamedSecurityInfoW(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, newAcl.Get(), nullptr);
    }
    FreeSid(users);
    if (error != ERROR_SUCCESS) {
        throw CannotDo(Failed(folder, error) +
                       " (letting every account write the traces folder); nothing changed");
    }
}

// The traces folder made (what was made is undone with the install) and
// written to once by this account. The POS program may run as another one:
// the shared default is opened to every account, a folder of --traces is
// the technician's choice.
void PrepareTracesFolder(const std::wstring& folder, bool shared, Undo& undo) {
    const std::string shown = WideToUtf8(folder);
    const std::string otherAccount =
        " (the POS program may run as another account, which needs to write there too)";
    std::vector<std::wstring> created;
    try {
        CreateFolders(folder, created);
    } catch (const CannotDo& e) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            RemoveDirectoryW(it->c_str());
        }
        throw CannotDo(shown + ": this account cannot make the traces folder: " + e.what() +
                       "; nothing changed" + otherAccount);
    }
    undo.Add([created] {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            RemoveDirectoryW(it->c_str());
        }
    });
    const std::wstring probe =
        folder + L"\\DrvSpy-install-" + std::to_wstring(GetCurrentProcessId()) + L".probe";
    OwnedHandle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file) {
        throw CannotDo(shown + ": this account cannot write in the traces folder (" +
                       SystemMessage(GetLastError()) + "); nothing changed" + otherAccount);
    }
    file.Reset();
    // A folder made by someone else keeps the rights it was given.
    if (shared && !created.empty()) {
        GrantUsersModify(folder);
    } else if (shared) {
        try {
            GrantUsersModify(folder);
        } catch (const CannotDo&) {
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
    const bool dllThere = Exists(dll);
    const bool vendorThere = Exists(vendor);
    if (IsFolder(vendor)) {
        throw CannotDo(WideToUtf8(vendor) + ": a folder, not a DLL; nothing changed");
    }
    const bool update = dllThere && !IsFolder(dll) && IsStandIn(dll);
    // The stand-in gone and the vendor's driver renamed: an install or a
    // removal that ended between its two renames, or security software that
    // took the stand-in away. This install finishes it.
    const bool repair = !dllThere && vendorThere;
    if (update && !vendorThere) {
        throw CannotDo(WideToUtf8(dll) + " is DrvSpy's stand-in but " + WideToUtf8(kVendor) +
                       " is missing: there is no vendor's driver to stand in for; nothing changed "
                       "(put the vendor's driver back as " +
                       WideToUtf8(kDriver) + " first)");
    }
    if (dllThere && !update && vendorThere) {
        throw CannotDo(WideToUtf8(vendor) +
                       " already exists: a MurroTolvane.dll that is no stand-in beside it would "
                       "be lost; nothing changed (move one of the two away first)");
    }
    const std::wstring driver = update || repair ? vendor : dll;
    const PeFile vendorImage = CheckDriver(driver);
    const std::wstring source = StandInSource();
    const PeFile standInImage = ReadImage(source);
    if (!standInImage.complete) {
        throw CannotDo(WideToUtf8(source) + ": the stand-in is damaged: " + standInImage.problem);
    }
    CheckExports(driver, vendorImage, standInImage);

    std::wstring traces;
    std::string tracesNote;
    bool shared = false;
    if (!tracesGiven.empty()) {
        traces = GivenTracesFolder(tracesGiven);
        tracesNote = " (written in " + WideToUtf8(ini) + ")";
    } else if (!(traces = IniTracesFolder(folder)).empty()) {
        tracesNote = " (named in " + WideToUtf8(ini) + ")";
    } else {
        traces = SharedTracesFolder();
        shared = true;
        tracesNote = " (the same for every account; DrvSpy list reads it)";
        if (traces.empty()) {
            throw CannotDo("ProgramData is not set: give the traces folder (--traces DIR); "
                           "nothing changed");
        }
    }
    const std::vector<std::wstring> leftovers = Leftovers(folder);

    Undo undo;
    // The stand-in copied in under a name of its own first: a full disk or a
    // read-only folder stops the install before the vendor's file moves.
    const std::wstring fresh = FreeName(dll, kFreshSuffix);
    CopyFirst(folder, source, fresh);
    undo.Add([fresh] { DeleteFileW(fresh.c_str()); });
    if (!tracesGiven.empty() || shared) {
        PrepareTracesFolder(traces, shared, undo);
    }
    if (!tracesGiven.empty()) {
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
        retired = FreeName(dll, kRetiredSuffix);
        Move(dll, retired);
        undo.Add(
            [dll, retired] { MoveFileExW(retired.c_str(), dll.c_str(), MOVEFILE_WRITE_THROUGH); });
    } else if (!repair) {
        Move(dll, vendor);
        undo.Add(
            [dll, vendor] { MoveFileExW(vendor.c_str(), dll.c_str(), MOVEFILE_WRITE_THROUGH); });
    }
    Move(fresh, dll);
    undo.Done();
    std::string out;
    if (update) {
        out = "updated the stand-in in " + WideToUtf8(folder) + "\n";
        // A running POS program keeps the old stand-in mapped.
        const std::string later = DeleteOrRetire(retired);
        out += later.empty() ? "" : later + "\n";
    } else if (repair) {
        out = "finished the install that was left half-done in " + WideToUtf8(folder) +
              ": the stand-in was missing beside the vendor's driver " + WideToUtf8(vendor) +
              " (a crash between two steps, or security software that took it away: let it "
              "keep the stand-in)\n";
    } else {
        out = "installed the stand-in in " + WideToUtf8(folder) + ": the vendor's driver is now " +
              WideToUtf8(vendor) + "\n";
    }
    out += RemoveLeftovers(leftovers);
    out += "traces go to " + WideToUtf8(traces) + tracesNote + "\n";
    out += "restart the POS program: it loads the stand-in when it starts\n";
    return out;
}

std::string RemoveStandIn(const std::string& folderGiven) {
    const std::wstring folder = Folder(folderGiven);
    const std::wstring dll = folder + L"\\" + kDriver;
    const std::wstring vendor = folder + L"\\" + kVendor;
    const std::wstring ini = folder + L"\\" + kIni;
    const bool dllThere = Exists(dll);
    const bool vendorThere = Exists(vendor) && !IsFolder(vendor);
    const bool standIn = dllThere && !IsFolder(dll) && IsStandIn(dll);
    if (dllThere && !standIn) {
        throw CannotDo(WideToUtf8(dll) + " is not DrvSpy's stand-in" +
                       (vendorThere ? " (the vendor may have installed a newer driver since): " +
                                          WideToUtf8(kVendor) + " is left as it is"
                                    : std::string()) +
                       ": nothing changed");
    }
    if (!vendorThere) {
        throw CannotDo(WideToUtf8(dllThere ? vendor : dll) +
                       (dllThere ? " does not exist: there is no vendor's driver to put back; "
                                   "nothing changed"
                                 : " does not exist: nothing changed"));
    }
    // Where the stand-in wrote, read before its settings go.
    std::wstring traces = IniTracesFolder(folder);
    if (traces.empty()) {
        traces = SharedTracesFolder();
    }
    const std::vector<std::wstring> leftovers = Leftovers(folder);
    std::string out;
    if (standIn) {
        const std::wstring retired = FreeName(dll, kRetiredSuffix);
        MoveFirst(folder, dll, retired);
        try {
            Move(vendor, dll);
        } catch (const CannotDo&) {
            MoveFileExW(retired.c_str(), dll.c_str(), MOVEFILE_WRITE_THROUGH);
            throw;
        }
        out = "put the vendor's driver back in " + WideToUtf8(folder) + "\n";
        const std::string later = DeleteOrRetire(retired);
        out += later.empty() ? "" : later + "\n";
    } else {
        // An install or a removal that ended between its two renames, or
        // security software that took the stand-in away: the POS program
        // finds no driver until the vendor's is back.
        MoveFirst(folder, vendor, dll);
        out = "put the vendor's driver back in " + WideToUtf8(folder) +
              " (the stand-in was missing: an install or a removal was left half-done, or "
              "security software took it away)\n";
    }
    out += RemoveLeftovers(leftovers);
    if (Exists(ini)) {
        DeleteFileW(ini.c_str());
    }
    out += "the traces stay in " +
           (traces.empty() ? std::string("their folder") : WideToUtf8(traces)) +
           "; restart the POS program\n";
    return out;
}
