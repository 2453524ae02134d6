// DrvSpy.exe as a technician runs it: install and remove on a POS folder
// (the vendor's bytes survive every round trip and every refusal), and
// report and list on traces written by hand.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <cstddef>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// Path of the tool under test: TestFolder() joined with DRVSPY_EXE.
fs::path DrvSpyExe() {
    return TestFolder() / DRVSPY_EXE;
}

// A folder of its own for each test, beside the test program.
class Folder {
public:
    // Each test gets spytool-<name> with a pos subfolder. Removing the folder first clears one
    // that an earlier run failed to delete.
    explicit Folder(const std::string& name) : path_(TestFolder() / ("spytool-" + name)) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::create_directories(path_ / "pos");
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Work is the test's own folder, and Pos is the pos folder inside it that stands for the POS
    // program's folder.
    fs::path Work() const { return path_; }
    fs::path Pos() const { return path_ / "pos"; }

private:
    fs::path path_;
};

// Every file in folder (not below it) with its bytes.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    // The map is keyed by file name and so sorted, which lets two snapshots be compared with ==. A
    // subfolder counts as "<folder>", and its contents are not read.
    std::map<std::string, std::string> contents;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        contents[entry.path().filename().string()] =
            entry.is_directory() ? std::string("<folder>") : ReadBytes(entry.path());
    }
    return contents;
}

std::string Vendor() {
    return ReadBytes(TestFolder() / VENDOR_DLL);
}

std::string StandIn() {
    return ReadBytes(DrvSpyExe().parent_path() / "spy" / "MurroTolvane.dll");
}

// The vendor's DLL's headers made to say it is for the other machine (the
// machine, the optional header's magic and a size that holds it).
std::string OtherBitness() {
    // Offset 0x3C holds the position of the PE signature. After its four bytes comes the file
    // header: Machine is its first field and SizeOfOptionalHeader sits at offset 16. The optional
    // header's Magic follows the 20-byte file header, at pe + 24.
    std::string bytes = Vendor();
    std::uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3C, 4);
    // A 64-bit test program writes the 32-bit machine and magic, and a 32-bit one writes the
    // 64-bit values. The file is then for the bitness this test program is not.
    const bool own64 = sizeof(void*) == 8;
    const std::uint16_t machine = own64 ? 0x014C : 0x8664;
    const std::uint16_t magic = own64 ? 0x10B : 0x20B;
    // 240 is the size of a 64-bit optional header with all its data directories, and it is larger
    // than a 32-bit one, so the declared size holds either header.
    const std::uint16_t optionalSize = 240;
    std::memcpy(bytes.data() + pe + 4, &machine, 2);
    std::memcpy(bytes.data() + pe + 4 + 16, &optionalSize, 2);
    std::memcpy(bytes.data() + pe + 24, &magic, 2);
    return bytes;
}

// One line on stderr, starting with DrvSpy's name.
void ExpectOneLine(const ToolRun& run, const std::string& part, const std::string& name) {
    // rfind with position 0 matches only at the start, so stderr must begin with "DrvSpy: ".
    EXPECT_EQ(run.err.rfind("DrvSpy: ", 0), 0u) << name << ": " << run.err;
    const std::size_t end = run.err.find("\r\n");
    // The first CR LF must end the text: there is exactly one line, it is terminated, and nothing
    // comes after it.
    EXPECT_EQ(end + 2, run.err.size()) << name << ": more than one line: " << run.err;
    EXPECT_NE(run.err.find(part), std::string::npos) << name << ": " << run.err;
}

// Install, a second install and remove run on a pos folder holding the vendor's DLL and one other
// file. After remove, the folder must equal its first snapshot byte for byte.
TEST(DrvSpyTool, InstallAndRemoveLeaveTheVendorsBytesAsTheyWere) {
    Folder folder("roundtrip");
    const fs::path pos = folder.Pos();
    WriteBytes(pos / "MurroTolvane.dll", Vendor());
    // Pos.exe is there only to show that files beside the driver are left alone.
    WriteBytes(pos / "Pos.exe", "not really a program");
    const auto before = Contents(pos);

    ToolRun install =
        RunDrvSpy({L"install", pos.wstring(), L"--traces", (folder.Work() / "traces").wstring()},
                  folder.Work());
    ASSERT_EQ(install.exitCode, 0u) << install.err;
    EXPECT_EQ(install.err, "");
    EXPECT_NE(install.out.find("restart the POS program"), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("traces go to " + (folder.Work() / "traces").string()),
              std::string::npos)
        << install.out;
    auto after = Contents(pos);
    EXPECT_EQ(after["MurroTolvane.dll"], StandIn());
    EXPECT_EQ(after["MurroTolvane.vendor.dll"], Vendor());
    // The settings file starts with the UTF-8 byte order mark and uses CR LF line ends.
    EXPECT_EQ(after["DrvSpy.ini"],
              "\xEF\xBB\xBF[DrvSpy]\r\ntraces=" + (folder.Work() / "traces").string() + "\r\n");
    EXPECT_EQ(after.size(), 4u); // nothing of ours left behind beside them

    // A second install finds the stand-in and only updates it.
    ToolRun again = RunDrvSpy({L"install", pos.wstring()}, folder.Work());
    ASSERT_EQ(again.exitCode, 0u) << again.err;
    EXPECT_EQ(again.out.rfind("updated the stand-in in ", 0), 0u) << again.out;
    EXPECT_NE(again.out.find("traces go to " + (folder.Work() / "traces").string() + " (named in "),
              std::string::npos)
        << again.out;
    // Matching the snapshot taken after the first install shows the update changed no bytes and
    // left no temporary file behind.
    EXPECT_EQ(Contents(pos), after);

    ToolRun remove = RunDrvSpy({L"remove", pos.wstring()}, folder.Work());
    ASSERT_EQ(remove.exitCode, 0u) << remove.err;
    EXPECT_EQ(remove.err, "");
    EXPECT_NE(remove.out.find("put the vendor's driver back"), std::string::npos);
    EXPECT_NE(remove.out.find("the traces stay in " + (folder.Work() / "traces").string()),
              std::string::npos)
        << remove.out;
    // Remove takes DrvSpy.ini away too, since the folder must match its state from before the
    // install.
    EXPECT_EQ(Contents(pos), before);
}

// The vendor's DLL with its export table numbered from another base: the
// same names, every ordinal moved by one.
std::string ExportsFrom(std::uint32_t base) {
    // Walks the section table to find the section that holds the export directory's RVA, turns
    // that RVA into a file offset, and overwrites only the directory's Base field; names and
    // addresses stay as they were.
    std::string bytes = Vendor();
    // e_lfanew gives the file offset of the NT headers. IMAGE_NT_HEADERS takes the layout of the
    // test program's own bitness.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(bytes.data() + dos->e_lfanew);
    const DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (rva >= section->VirtualAddress &&
            rva < section->VirtualAddress + section->SizeOfRawData) {
            // An RVA 0x40 past a section's VirtualAddress lies 0x40 past that section's
            // PointerToRawData in the file.
            const std::size_t at = rva - section->VirtualAddress + section->PointerToRawData;
            std::memcpy(bytes.data() + at + offsetof(IMAGE_EXPORT_DIRECTORY, Base), &base, 4);
            return bytes;
        }
    }
    // If no section holds the export RVA, the test fails here and the bytes are returned
    // unchanged.
    ADD_FAILURE() << "the vendor's DLL has no export table";
    return bytes;
}

// One refused command: setUp fills the pos folder, args is the command line, and message is the
// text expected on stderr.
struct Refusal {
    const char* name;
    std::function<void(const fs::path& pos)> setUp;
    std::vector<std::wstring> args; // POS stands for the folder
    std::string message;
};

// Without a manifest that asks to run as invoker, a 32-bit DrvSpy of a
// standard account is virtualised: an install into a folder under Program
// Files would land in the account's VirtualStore and report success.
TEST(DrvSpyTool, AsksToRunAsInvoker) {
    // LOAD_LIBRARY_AS_DATAFILE maps the executable only to read its resources; none of its code
    // runs.
    const HMODULE image = LoadLibraryExW(DrvSpyExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(image);
    std::string manifest;
    // Resource type 24 is RT_MANIFEST, and id 1 is an executable's manifest. When none is found
    // the string stays empty and the check below fails.
    if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const HGLOBAL loaded = LoadResource(image, found);
        manifest.assign(static_cast<const char*>(LockResource(loaded)),
                        SizeofResource(image, found));
    }
    FreeLibrary(image);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos)
        << manifest;
}

// Each case sets up a pos folder and runs a command the tool must refuse. It requires exit 2, the
// message on stderr, and pos and work folders left as they were.
TEST(DrvSpyTool, EveryRefusalLosesNothing) {
    const std::string vendor = Vendor();
    const std::string standIn = StandIn();
    const std::vector<Refusal> cases = {
        {"no driver",
         [](const fs::path&) {},
         {L"install", L"POS"},
         "MurroTolvane.dll: no such file"},
        {"the driver is a folder",
         [](const fs::path& pos) { fs::create_directory(pos / "MurroTolvane.dll"); },
         {L"install", L"POS"},
         "MurroTolvane.dll: a folder, not a DLL"},
        {"not a DLL",
         [](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", "MZ"); },
         {L"install", L"POS"},
         "MurroTolvane.dll: not a Windows DLL"},
        {"the other bitness",
         [](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", OtherBitness()); },
         {L"install", L"POS"},
         sizeof(void*) == 8 ? "this driver is 32-bit: use the 32-bit DrvSpy.exe (from DrvTest-"
                            : "this driver is 64-bit: use the 64-bit DrvSpy.exe (from DrvTest-"},
        {"a vendor's file already there",
         [&](const fs::path& pos) {
             // A vendor's copy already in place must not be overwritten by a new install.
             WriteBytes(pos / "MurroTolvane.dll", vendor);
             WriteBytes(pos / "MurroTolvane.vendor.dll", "an older vendor's driver");
         },
         {L"install", L"POS"},
         "MurroTolvane.vendor.dll already exists"},
        {"the settings cannot be written",
         [&](const fs::path& pos) {
             WriteBytes(pos / "MurroTolvane.dll", vendor);
             // A folder named DrvSpy.ini makes the settings impossible to write, and the install
             // must stop before it renames anything.
             fs::create_directory(pos / "DrvSpy.ini");
         },
         {L"install", L"POS", L"--traces", L"C:\\traces"},
         "DrvSpy.ini"},
        {"no such folder",
         [](const fs::path&) {},
         {L"install", L"POS\\missing"},
         "missing: no such folder"},
        {"a file for the folder",
         [&](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", vendor); },
         {L"install", L"POS\\MurroTolvane.dll"},
         "a file, not a folder"},
        {"remove without the stand-in",
         [&](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", vendor); },
         {L"remove", L"POS"},
         "is not DrvSpy's stand-in: nothing changed"},
        {"remove from an empty folder",
         [](const fs::path&) {},
         {L"remove", L"POS"},
         "MurroTolvane.dll does not exist: nothing changed"},
        {"remove without the vendor's file",
         [&](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", standIn); },
         {L"remove", L"POS"},
         "there is no vendor's driver to put back; nothing changed"},
        {"a vendor's driver cut short",
         [&](const fs::path& pos) {
             // Only the first half of the vendor's bytes: the file ends early, and the message
             // names the byte where it ends.
             WriteBytes(pos / "MurroTolvane.dll", vendor.substr(0, vendor.size() / 2));
         },
         {L"install", L"POS"},
         "MurroTolvane.dll: not a complete Windows DLL: the file ends at byte "},
        {"exports numbered otherwise",
         [](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", ExportsFrom(2)); },
         {L"install", L"POS"},
         "MurroTolvane.dll: the stand-in cannot stand in for this driver: GetCallBack is ordinal "
         "2 in the vendor's driver but 1 in the stand-in (and 8 more differences in the "
         "exports); nothing changed"},
        {"the stand-in without the vendor's driver",
         [&](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", standIn); },
         {L"install", L"POS"},
         "MurroTolvane.dll is DrvSpy's stand-in but MurroTolvane.vendor.dll is missing"},
        {"traces into a file",
         [&](const fs::path& pos) {
             WriteBytes(pos / "MurroTolvane.dll", vendor);
             // notes.txt sits in the work folder, which the arguments reach through the WORK
             // prefix.
             WriteBytes(pos.parent_path() / "notes.txt", "a technician's notes");
         },
         {L"install", L"POS", L"--traces", L"WORK\\notes.txt"},
         "notes.txt: a file, not a folder for the traces; nothing changed"},
        {"traces below a file",
         [&](const fs::path& pos) {
             WriteBytes(pos / "MurroTolvane.dll", vendor);
             WriteBytes(pos.parent_path() / "notes.txt", "a technician's notes");
         },
         {L"install", L"POS", L"--traces", L"WORK\\notes.txt\\traces"},
         "notes.txt\\traces: this account cannot make the traces folder: "},
        {"traces on a share",
         [&](const fs::path& pos) { WriteBytes(pos / "MurroTolvane.dll", vendor); },
         {L"install", L"POS", L"--traces", L"\\\\server\\share\\traces"},
         "\\\\server\\share\\traces: a network folder: the stand-in writes each call"},
        {"traces named by a variable",
         [&](const fs::path& pos) {
             // DRVSPY_TEST_WORK is set to the work folder for this run, so the message must show
             // the expanded path, never the variable.
             WriteBytes(pos / "MurroTolvane.dll", vendor);
             WriteBytes(pos.parent_path() / "notes.txt", "a technician's notes");
         },
         {L"install", L"POS", L"--traces", L"%DRVSPY_TEST_WORK%\\notes.txt"},
         "spytool-refusal\\notes.txt: a file, not a folder"},
        {"remove over a newer vendor's driver",
         [&](const fs::path& pos) {
             // Here MurroTolvane.dll is the vendor's own file and a vendor's copy already exists,
             // so remove must leave both as they are.
             WriteBytes(pos / "MurroTolvane.dll", vendor);
             WriteBytes(pos / "MurroTolvane.vendor.dll", "the vendor's older driver");
         },
         {L"remove", L"POS"},
         "MurroTolvane.dll is not DrvSpy's stand-in (the vendor may have installed a newer "
         "driver since): MurroTolvane.vendor.dll is left as it is: nothing changed"},
        {"an unknown option",
         [](const fs::path&) {},
         {L"install", L"POS", L"--force"},
         "unknown option '--force' for install"},
    };
    for (const Refusal& c : cases) {
        // The folder has the same name in every case, and its constructor deletes what the
        // previous case left, so each case starts with an empty pos folder.
        Folder folder("refusal");
        c.setUp(folder.Pos());
        const auto before = Contents(folder.Pos());
        const auto workBefore = Contents(folder.Work());
        std::vector<std::wstring> args;
        // POS or WORK at the start of an argument is replaced by the case's folder and the rest is
        // kept: POS\missing becomes <work>\pos\missing.
        for (std::wstring arg : c.args) {
            if (arg.rfind(L"POS", 0) == 0) {
                arg = folder.Pos().wstring() + arg.substr(3);
            } else if (arg.rfind(L"WORK", 0) == 0) {
                arg = folder.Work().wstring() + arg.substr(4);
            }
            args.push_back(arg);
        }
        const ToolRun run =
            RunDrvSpy(args, folder.Work(), {{L"DRVSPY_TEST_WORK", folder.Work().wstring()}});
        EXPECT_EQ(run.exitCode, 2u) << c.name << ": " << run.out;
        // An unknown option also prints the usage, so stderr is more than one line and only the
        // message is searched for.
        if (std::string(c.name) == "an unknown option") {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err; // and the usage
        } else {
            ExpectOneLine(run, c.message, c.name);
        }
        EXPECT_EQ(Contents(folder.Pos()), before) << c.name;
        // The work snapshot lists pos as "<folder>", so a traces folder made by mistake would show
        // up as a new entry.
        EXPECT_EQ(Contents(folder.Work()), workBefore) << c.name; // no traces folder made
        // The folder a message names is the one resolved, never a variable.
        EXPECT_EQ(run.err.find('%'), std::string::npos) << c.name << ": " << run.err;
    }
}

// Each state an install, an update or a removal leaves when it ends
// between two steps (or when security software takes the stand-in away):
// install finishes it, remove puts the vendor's driver back, and neither
// loses the vendor's bytes.
TEST(DrvSpyTool, RepairsWhatAnInstallLeftHalfDone) {
    const std::string vendor = Vendor();
    const std::string standIn = StandIn();
    using Files = std::map<std::string, std::string>;
    const std::string ini = "[DrvSpy]\r\ntraces=traces\r\n";
    // Holds the files left in pos, the folder expected after install and after remove, and
    // remove's exit code; install is expected to exit 0 in every case.
    struct HalfDone {
        const char* name;
        Files files;
        Files installed; // after install, which succeeds
        Files removed;   // after remove
        unsigned long removeExit;
    };
    const Files plainInstall = {{"MurroTolvane.dll", standIn}, {"MurroTolvane.vendor.dll", vendor}};
    const Files vendorBack = {{"MurroTolvane.dll", vendor}};
    const std::vector<HalfDone> cases = {
        {"an install ended between its renames",
         {{"MurroTolvane.vendor.dll", vendor}, {"MurroTolvane.dll.drvspy-new", standIn}},
         plainInstall,
         vendorBack,
         0},
        {"the stand-in taken by security software",
         {{"MurroTolvane.vendor.dll", vendor}, {"DrvSpy.ini", ini}},
         {{"MurroTolvane.dll", standIn}, {"MurroTolvane.vendor.dll", vendor}, {"DrvSpy.ini", ini}},
         vendorBack,
         0},
        {"an update ended between its renames",
         {{"MurroTolvane.vendor.dll", vendor},
          {"MurroTolvane.dll.drvspy-old", standIn},
          {"MurroTolvane.dll.drvspy-new", standIn}},
         plainInstall,
         vendorBack,
         0},
        {"a removal ended between its renames",
         {{"MurroTolvane.vendor.dll", vendor}, {"MurroTolvane.dll.drvspy-old", standIn}},
         plainInstall,
         vendorBack,
         0},
        {"an install ended in the middle of its copy",
         {{"MurroTolvane.dll", vendor}, {"MurroTolvane.dll.drvspy-new", standIn.substr(0, 4096)}},
         plainInstall,
         {{"MurroTolvane.dll", vendor}, {"MurroTolvane.dll.drvspy-new", standIn.substr(0, 4096)}},
         2},
    };
    for (const HalfDone& c : cases) {
        // Each case runs twice, once with install and once with remove, each on a fresh folder, so
        // neither run sees the other's result.
        for (const bool install : {true, false}) {
            Folder folder("halfdone");
            for (const auto& [name, bytes] : c.files) {
                WriteBytes(folder.Pos() / name, bytes);
            }
            const ToolRun run = RunDrvSpy(
                {install ? L"install" : L"remove", folder.Pos().wstring()}, folder.Work());
            const std::string what = std::string(c.name) + (install ? ", install" : ", remove");
            EXPECT_EQ(run.exitCode, install ? 0u : c.removeExit) << what << ": " << run.err;
            EXPECT_EQ(Contents(folder.Pos()), install ? c.installed : c.removed) << what;
            // The half-done message is checked only after a successful run in a folder without
            // MurroTolvane.dll. The cut-copy case has that file, so only its folder contents are
            // checked.
            if (run.exitCode == 0 && !c.files.count("MurroTolvane.dll")) {
                EXPECT_NE(run.out.find(install ? "finished the install that was left half-done"
                                               : "(the stand-in was missing"),
                          std::string::npos)
                    << what << ": " << run.out;
            }
        }
    }
}

// Every trace line is a JSON object ending in CR LF, and the first line names the format, its
// version and the part number.
const std::string kFormat = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n";

// A header line with a fixed program, pid and bitness; only the start time varies, and list prints
// it.
std::string Header(const std::string& start) {
    return "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":4711,"
           "\"start\":\"" +
           start +
           "\",\"bits\":32,\"system\":\"10.0.19045\",\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n";
}

// kPayment is call 1 on thread 9 and kPaid its return. kFree holds call 2 with its return and a
// free event, and kUnload the unload with 2 calls counted.
const std::string kPayment =
    "{\"ev\":\"call\",\"seq\":1,\"t\":5,\"tid\":9,\"fn\":\"PelvarFinishPayment\",\"args\":{"
    "\"amount\":5,\"amountText\":\"0.0005\",\"trailing\":\"0000000000000000\"},\"apartment\":"
    "\"sta\"}\r\n";
const std::string kPaid =
    "{\"ev\":\"return\",\"seq\":1,\"t\":9,\"tid\":9,\"fn\":\"PelvarFinishPayment\",\"us\":4}\r\n";
const std::string kFree = "{\"ev\":\"call\",\"seq\":2,\"t\":10,\"tid\":9,\"fn\":\"PelvarFree\","
                          "\"args\":{},\"apartment\":\"sta\"}\r\n"
                          "{\"ev\":\"return\",\"seq\":2,\"t\":11,\"tid\":9,\"fn\":\"PelvarFree\","
                          "\"us\":1}\r\n{\"ev\":\"free\",\"seq\":2,\"t\":11}\r\n";
const std::string kUnload =
    "{\"ev\":\"unload\",\"t\":12,\"freed\":true,\"calls\":2,\"unreleased\":0}\r\n";

// report exits 0 when every row passes, 1 on a FAIL, and 2 when the file is no trace of the
// version it reads. list then shows the folder's traces.
TEST(DrvSpyTool, ReportsATraceWithTheExitCodeOfItsRows) {
    Folder folder("report");
    const fs::path work = folder.Work();
    WriteBytes(work / "clean.drvspy",
               kFormat + Header("2026-12-17T09:00:00Z") + kPayment + kPaid + kFree + kUnload);
    // killed.drvspy ends after the call with no return, which report reads as the program ending
    // inside that call.
    WriteBytes(work / "killed.drvspy", kFormat + Header("2026-12-17T10:00:00Z") + kPayment);
    WriteBytes(work / "newer.drvspy", "{\"format\":\"drvspy-trace\",\"version\":2,\"part\":1}\r\n" +
                                          Header("2026-12-17T11:00:00Z"));
    // The explicit length keeps the bytes after the embedded NUL.
    WriteBytes(work / "junk.drvspy", std::string("MZ\x90\0\3\r\n", 7));
    // A trace in two parts: the second holds its end.
    WriteBytes(work / "parts.drvspy",
               kFormat + Header("2026-12-16T08:00:00Z") + kPayment +
                   "{\"ev\":\"next\",\"t\":6,\"to\":\"parts.part2.drvspy\"}\r\n");
    // The second part opens with a continued event naming the first part. report follows the first
    // part's next event here and must find the unload in this part.
    WriteBytes(work / "parts.part2.drvspy",
               "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r\n"
               "{\"ev\":\"continued\",\"t\":6,\"from\":\"parts.drvspy\"}\r\n" +
                   kPaid + kFree + kUnload);

    const ToolRun clean = RunDrvSpy(
        {L"report", (work / "clean.drvspy").wstring(), L"--junit", (work / "clean.xml").wstring()},
        work);
    EXPECT_EQ(clean.exitCode, 0u) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("PASS      process                the library was unloaded"),
              std::string::npos)
        << clean.out;
    EXPECT_NE(clean.out.find("\r\n"), std::string::npos); // CR LF in a file or a pipe
    const std::string junit = ReadBytes(work / "clean.xml");
    EXPECT_EQ(junit.rfind("<?xml", 0), 0u);
    EXPECT_NE(junit.find("<testsuites name=\"DrvSpy\" tests=\"12\" failures=\"0\""),
              std::string::npos)
        << junit;

    const ToolRun killed = RunDrvSpy({L"report", (work / "killed.drvspy").wstring()}, work);
    EXPECT_EQ(killed.exitCode, 1u);
    EXPECT_NE(killed.out.find("FAIL      process                the program ended inside "
                              "PelvarFinishPayment (call 1, thread 9)"),
              std::string::npos)
        << killed.out;

    const ToolRun parts = RunDrvSpy({L"report", (work / "parts.drvspy").wstring()}, work);
    EXPECT_EQ(parts.exitCode, 0u) << parts.out;
    EXPECT_NE(parts.out.find("PASS      process"), std::string::npos) << parts.out;

    struct NoTrace {
        const char* file;
        std::string message;
    };
    // Each unreadable file gives exit 2, nothing on stdout and one line on stderr.
    for (const NoTrace& c : std::vector<NoTrace>{
             {"newer.drvspy", "not a trace: it is a trace of format version 2; this DrvSpy "
                              "reads version 1"},
             {"junk.drvspy", "not a trace: line 1 is no JSON object"},
             {"missing.drvspy", "missing.drvspy: no such file"},
         }) {
        const ToolRun run = RunDrvSpy({L"report", (work / c.file).wstring()}, work);
        EXPECT_EQ(run.exitCode, 2u) << c.file;
        EXPECT_EQ(run.out, "") << c.file;
        ExpectOneLine(run, c.message, c.file);
    }

    const ToolRun list = RunDrvSpy({L"list", work.wstring()}, work);
    EXPECT_EQ(list.exitCode, 0u) << list.err;
    // The expected order puts traces with later header starts first and the unreadable files,
    // shown as "not a trace", last.
    const std::vector<std::string> order = {"Traces in ", "killed.drvspy", "clean.drvspy",
                                            "parts.drvspy", "not a trace"};
    std::size_t at = 0;
    for (const std::string& part : order) {
        // Each part is searched from where the previous one was found, so a match out of order
        // fails.
        const std::size_t found = list.out.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << " in order in:\n" << list.out;
        // A part that is not found leaves at unchanged, so the parts after it are still checked
        // from the last position found.
        at = found == std::string::npos ? at : found;
    }
    // The second part belongs to parts.drvspy and must not be listed as a trace of its own.
    EXPECT_EQ(list.out.find("parts.part2.drvspy"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("2026-12-17 10:00:00Z  Pos.exe (pid 4711)  1 driver call  1 FAIL"),
              std::string::npos)
        << list.out;
}

TEST(DrvSpyTool, ListsTheDefaultFolderOfTheAccount) {
    Folder folder("list");
    const fs::path traces = folder.Work() / "Tolvane" / "DrvSpy";
    fs::create_directories(traces);
    WriteBytes(traces / "Pos-4711-20261217-090000.drvspy",
               kFormat + Header("2026-12-17T09:00:00Z") + kPayment + kPaid + kFree + kUnload);
    // LOCALAPPDATA points at the work folder, so the account's default folder is Tolvane\DrvSpy
    // under it.
    const ToolRun list =
        RunDrvSpy({L"list"}, folder.Work(), {{L"LOCALAPPDATA", folder.Work().wstring()}});
    EXPECT_EQ(list.exitCode, 0u) << list.err;
    EXPECT_NE(list.out.find("2 driver calls  no findings  Pos-4711-20261217-090000.drvspy"),
              std::string::npos)
        << list.out;

    // A folder named on the command line that does not exist is refused with exit 2.
    const ToolRun missing = RunDrvSpy({L"list", (folder.Work() / "none").wstring()}, folder.Work());
    EXPECT_EQ(missing.exitCode, 2u);
    ExpectOneLine(missing, "none: no such folder", "missing folder");
}

// A POS program still running keeps the stand-in mapped: it cannot be
// deleted, and goes at the next restart of Windows, which remove says
// instead of claiming it gone; the next install clears it away.
TEST(DrvSpyTool, AStandInStillLoadedGoesLater) {
    Folder folder("loaded");
    const fs::path pos = folder.Pos();
    WriteBytes(pos / "MurroTolvane.dll", Vendor());
    const std::wstring traces = (folder.Work() / "traces").wstring();
    ASSERT_EQ(RunDrvSpy({L"install", pos.wstring(), L"--traces", traces}, folder.Work()).exitCode,
              0u);
    // Mapped as a program maps it, without running its code.
    const HMODULE loaded =
        LoadLibraryExW((pos / "MurroTolvane.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_TRUE(loaded);
    const ToolRun remove = RunDrvSpy({L"remove", pos.wstring()}, folder.Work());
    FreeLibrary(loaded);
    EXPECT_EQ(remove.exitCode, 0u) << remove.err;
    auto after = Contents(pos);
    EXPECT_EQ(after["MurroTolvane.dll"], Vendor());
    EXPECT_EQ(after.count("MurroTolvane.dll.drvspy-old"), 1u) << remove.out;
    EXPECT_NE(remove.out.find("the stand-in is still loaded by a running program"),
              std::string::npos)
        << remove.out;
    EXPECT_NE(remove.out.find("MurroTolvane.dll.drvspy-old goes at the next restart of Windows"),
              std::string::npos)
        << remove.out;

    // The next install, with nothing mapped any more, deletes the leftover, so only 2 files
    // remain.
    const ToolRun install = RunDrvSpy({L"install", pos.wstring()}, folder.Work());
    EXPECT_EQ(install.exitCode, 0u) << install.err;
    after = Contents(pos);
    EXPECT_EQ(after.count("MurroTolvane.dll.drvspy-old"), 0u) << install.out;
    EXPECT_EQ(after.size(), 2u) << install.out;
}

// Without --traces the traces go to one folder under ProgramData that the
// POS program finds whatever account it runs as, opened to every account;
// list reads it, and the account's own folder where earlier stand-ins wrote.
TEST(DrvSpyTool, TracesGoWhereEveryAccountFindsThem) {
    Folder folder("shared");
    const fs::path pos = folder.Pos();
    WriteBytes(pos / "MurroTolvane.dll", Vendor());
    // The shared folder is expected under the work folder here, as ProgramData\Tolvane\DrvSpy.
    const fs::path shared = folder.Work() / "ProgramData" / "Tolvane" / "DrvSpy";
    const ToolRun install = RunDrvSpy({L"install", pos.wstring()}, folder.Work());
    ASSERT_EQ(install.exitCode, 0u) << install.err;
    EXPECT_NE(install.out.find("traces go to " + shared.string() + " (the same for every account"),
              std::string::npos)
        << install.out;
    EXPECT_TRUE(fs::is_directory(shared));
    EXPECT_FALSE(fs::exists(pos / "DrvSpy.ini")); // the stand-in's own default
    EXPECT_TRUE(fs::is_empty(shared));            // its test of writing left nothing

    // Users may change files there, the POS program's account among them.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The DACL points into descriptor, which LocalFree releases below. acl may come back null,
    // which the loop guards against.
    ASSERT_EQ(GetNamedSecurityInfoW(shared.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &acl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    bool usersMayWrite = false;
    BYTE usersSid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(usersSid);
    // The built-in Users SID that each ACE's SID is compared with.
    CreateWellKnownSid(WinBuiltinUsersSid, nullptr, usersSid, &sidSize);
    std::string aces; // for the message
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) {
            continue;
        }
        LPSTR sid = nullptr;
        // Every ACE is added to aces as SID:type:flags:mask, only for the failure message.
        if (ConvertSidToStringSidA(&ace->SidStart, &sid)) {
            aces += std::string(" ") + sid + ":" + std::to_string(ace->Header.AceType) + ":" +
                    std::to_string(ace->Header.AceFlags) + ":" + std::to_string(ace->Mask);
            LocalFree(sid);
        }
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, usersSid)) {
            // Users need write and delete rights, and both inherit flags so that files and
            // subfolders made later get the same rights.
            const DWORD modify = FILE_GENERIC_WRITE | DELETE;
            usersMayWrite = (ace->Mask & modify) == modify &&
                            (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
                                (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        }
    }
    LocalFree(descriptor);
    // Wine accepts a folder's access list but keeps only the Unix mode
    // bits, which it reads back as SYSTEM, the owner and Everyone.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    // Under Wine the check is skipped, because the access list read back is not the one that was
    // set.
    if (!wine) {
        EXPECT_TRUE(usersMayWrite)
            << "the traces folder's access list lacks Users' modify rights:" << aces;
    }

    WriteBytes(shared / "Pos-4711-20261217-090000.drvspy",
               kFormat + Header("2026-12-17T09:00:00Z") + kPayment + kPaid + kFree + kUnload);
    // The per-account folder under LOCALAPPDATA, which points at the work folder's Local subfolder
    // here.
    const fs::path account = folder.Work() / "Local" / "Tolvane" / "DrvSpy";
    fs::create_directories(account);
    WriteBytes(account / "Pos-4711-20261216-090000.drvspy",
               kFormat + Header("2026-12-16T09:00:00Z") + kPayment);
    const ToolRun list = RunDrvSpy({L"list"}, folder.Work(),
                                   {{L"LOCALAPPDATA", (folder.Work() / "Local").wstring()}});
    EXPECT_EQ(list.exitCode, 0u) << list.err;
    // The shared folder must be listed before the account's folder, each with its one trace.
    const std::size_t first = list.out.find("Traces in " + shared.string() + ": 1");
    const std::size_t second =
        list.out.find("Traces in " + account.string() + " (where earlier stand-ins wrote): 1");
    EXPECT_NE(first, std::string::npos) << list.out;
    EXPECT_NE(second, std::string::npos) << list.out;
    EXPECT_LT(first, second) << list.out;

    const ToolRun remove = RunDrvSpy({L"remove", pos.wstring()}, folder.Work());
    EXPECT_EQ(remove.exitCode, 0u) << remove.err;
    // Remove tells where the traces stay: the shared folder, which it leaves as it is.
    EXPECT_NE(remove.out.find("the traces stay in " + shared.string()), std::string::npos)
        << remove.out;
}

TEST(DrvSpyTool, SaysItsVersion) {
    Folder folder("version");
    const ToolRun run = RunDrvSpy({L"--version"}, folder.Work());
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.err, "");
    // The output must begin with "DrvSpy 1." and end with the bitness of the build, which is the
    // same as this test program's.
    const std::string bits = sizeof(void*) == 8 ? " (64-bit)\r\n" : " (32-bit)\r\n";
    EXPECT_EQ(run.out.rfind("DrvSpy 1.", 0), 0u) << run.out;
    // The size minus the last position of bits equals bits.size() only when the output ends with
    // it.
    EXPECT_EQ(run.out.size() - run.out.rfind(bits), bits.size()) << run.out;
}

// A --junit file never takes the place of anything but an earlier JUnit
// report: not the trace read, nor a part of it, nor any other file.
TEST(DrvSpyTool, ReportNeverOverwritesItsEvidence) {
    Folder folder("junit");
    const fs::path work = folder.Work();
    const std::string clean =
        kFormat + Header("2026-12-17T09:00:00Z") + kPayment + kPaid + kFree + kUnload;
    const std::string part1 = kFormat + Header("2026-12-16T08:00:00Z") + kPayment +
                              "{\"ev\":\"next\",\"t\":6,\"to\":\"parts.part2.drvspy\"}\r\n";
    const std::string part2 = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r\n"
                              "{\"ev\":\"continued\",\"t\":6,\"from\":\"parts.drvspy\"}\r\n" +
                              kPaid + kFree + kUnload;
    const std::string earlier = "<?xml version=\"1.0\"?>\n<testsuites name=\"earlier\"/>\n";
    struct Case {
        const char* name;
        std::wstring trace, junit;
        unsigned long exitCode;
        std::string message; // on stderr; empty: none
    };
    // Only an earlier JUnit report may be replaced. Every other target is refused with exit 2; for
    // a missing folder, this comes after the text report.
    const std::vector<Case> cases = {
        {"the trace itself", L"clean.drvspy", L"clean.drvspy", 2,
         "which this report reads; give another file"},
        {"the trace in other letters", L"clean.drvspy", L"CLEAN.DRVSPY", 2,
         "which this report reads"},
        {"a part the trace goes on in", L"parts.drvspy", L"parts.part2.drvspy", 2,
         "parts.part2.drvspy, which this report reads"},
        {"another file", L"clean.drvspy", L"notes.txt", 2,
         "notes.txt: the file exists and is no JUnit report"},
        {"a folder", L"clean.drvspy", L"sub", 2, "sub: a folder, not a file for the JUnit report"},
        {"an earlier report", L"clean.drvspy", L"earlier.xml", 0, ""},
        {"a missing folder", L"clean.drvspy", L"nowhere\\report.xml", 2,
         "nowhere: no such folder (for report.xml)"},
    };
    for (const Case& c : cases) {
        // Every case rewrites the files, so a case that replaced earlier.xml does not change where
        // the next one starts.
        WriteBytes(work / "clean.drvspy", clean);
        WriteBytes(work / "parts.drvspy", part1);
        WriteBytes(work / "parts.part2.drvspy", part2);
        WriteBytes(work / "notes.txt", "a technician's notes");
        WriteBytes(work / "earlier.xml", earlier);
        fs::create_directories(work / "sub");
        const auto before = Contents(work);
        const ToolRun run = RunDrvSpy(
            {L"report", (work / c.trace).wstring(), L"--junit", (work / c.junit).wstring()}, work);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
        auto after = Contents(work);
        if (c.exitCode == 0) {
            EXPECT_EQ(run.err, "") << c.name;
            // The new report is found under the name given, earlier.xml, and must be DrvSpy's.
            EXPECT_NE(after[fs::path(c.junit).string()].find("<testsuites name=\"DrvSpy\""),
                      std::string::npos)
                << c.name;
            // Putting the earlier bytes back lets the comparison below show that nothing but the
            // report changed.
            after[fs::path(c.junit).string()] = earlier;
        } else {
            ExpectOneLine(run, c.message, c.name);
            // The message must not name the tool's temporary .drvspy-new file.
            EXPECT_EQ(run.err.find(".drvspy-new"), std::string::npos) << c.name << ": " << run.err;
        }
        EXPECT_EQ(after, before) << c.name; // nothing else written, nothing lost
        // The text report is there whenever the trace could be read, even
        // when its JUnit file could not be written.
        const bool printed = run.out.find("PASS      process") != std::string::npos;
        // Only the missing folder case reads the trace before failing on the JUnit file. The other
        // refusals come before anything is printed.
        EXPECT_EQ(printed, c.exitCode == 0 || std::string(c.name) == "a missing folder")
            << c.name << ": " << run.out;
    }
}

} // namespace
