// DrvSpy's command line: the four commands as the README gives them, and
// the refusals that end with exit code 2; what install and report judge
// before they change a file: a driver's export table against the
// stand-in's, a file --junit may replace, a network path.
#include "spy/tool/Command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/PeExports.h"
#include "spy/tool/InstallRules.h"

namespace {

// Options may come before or after the path. list takes its path optionally, while help and
// version take none; fields a command does not use must stay empty.
TEST(SpyCommand, ReadsTheFourCommands) {
    using Kind = SpyCommand::Kind;
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string path, traces, junit;
    };
    const std::vector<Case> cases = {
        {{"install", "C:\\Kassa"}, Kind::Install, "C:\\Kassa", "", ""},
        {{"install", "C:\\Kassa", "--traces", "D:\\t"}, Kind::Install, "C:\\Kassa", "D:\\t", ""},
        {{"install", "--traces", "D:\\t", "C:\\Kassa"}, Kind::Install, "C:\\Kassa", "D:\\t", ""},
        {{"remove", "C:\\Kassa"}, Kind::Remove, "C:\\Kassa", "", ""},
        {{"list"}, Kind::List, "", "", ""},
        {{"list", "D:\\t"}, Kind::List, "D:\\t", "", ""},
        {{"report", "a.drvspy"}, Kind::Report, "a.drvspy", "", ""},
        {{"report", "a.drvspy", "--junit", "r.xml"}, Kind::Report, "a.drvspy", "", "r.xml"},
        {{"--help"}, Kind::Help, "", "", ""},
        {{"--version"}, Kind::Version, "", "", ""},
    };
    for (const Case& c : cases) {
        const SpyCommandParse parse = ParseSpyCommand(c.args);
        // ASSERT stops this test before an empty command would be dereferenced in the checks
        // below.
        ASSERT_TRUE(parse.command) << c.args[0] << ": " << parse.error;
        EXPECT_EQ(parse.command->kind, c.kind) << c.args[0];
        EXPECT_EQ(parse.command->path, c.path) << c.args[0];
        EXPECT_EQ(parse.command->traces, c.traces) << c.args[0];
        EXPECT_EQ(parse.command->junit, c.junit) << c.args[0];
    }
}

// Each refusal must leave no command at all and give exactly this one line of text.
TEST(SpyCommand, RefusesWhatItCannotRead) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "no command: install, remove, list, report, diff or export"},
        {{"instal", "C:\\Kassa"},
         "unknown command 'instal': install, remove, list, report, diff or export"},
        {{"install"}, "install needs a folder"},
        {{"remove"}, "remove needs a folder"},
        {{"report"}, "report needs a trace file"},
        {{"install", "C:\\Kassa", "--traces"}, "--traces needs a path after it"},
        {{"install", "C:\\Kassa", "--traces", ""}, "--traces needs a path after it"},
        {{"install", "a", "--traces", "b", "--traces", "c"}, "--traces is given twice"},
        {{"remove", "C:\\Kassa", "--traces", "D:\\t"}, "unknown option '--traces' for remove"},
        {{"report", "a.drvspy", "--traces", "x"}, "unknown option '--traces' for report"},
        {{"install", "C:\\Kassa", "D:\\other"}, "one path only for install, not also 'D:\\other'"},
        {{"list", "a", "b"}, "one path only for list, not also 'b'"},
        {{"remove", ""}, "an empty path for remove"},
        {{"--version", "x"}, "--version takes nothing after it"},
    };
    for (const Case& c : cases) {
        const SpyCommandParse parse = ParseSpyCommand(c.args);
        EXPECT_FALSE(parse.command) << c.error;
        EXPECT_EQ(parse.error, c.error);
    }
}

// A 64-bit DLL as small as a loader reads it, with one section that holds
// its export table: functions[i] is the name of ordinal base + i, "" for
// one exported by number only, "-" for a gap, "=X" for a second name of
// the function before it, "->X" for a name forwarded to X.
class ExportingDll {
public:
    // Builds the image in one zeroed buffer: DOS and PE headers, one section header, then the
    // export directory and its tables inside that section. The section starts at file offset kRaw
    // and address kRva, and is kSectionSize bytes long on both sides.
    ExportingDll(std::uint32_t base, const std::vector<std::string>& functions) {
        // Every byte starts as zero, so each string written later is already followed by its
        // terminating zero, and fields that are never set read as zero.
        bytes_.assign(kRaw + kSectionSize, '\0');
        bytes_[0] = 'M';
        bytes_[1] = 'Z';
        // The field at 0x3C gives the file offset of the PE signature, which is placed at kPe.
        Put32(0x3C, kPe);
        bytes_.replace(kPe, 2, "PE");
        // The machine field gets the x64 value, and the next field says there is one section.
        Put16(kPe + 4, 0x8664);
        Put16(kPe + 6, 1);    // sections
        Put16(kPe + 20, 240); // optional header
        Put16(kPe + 22, 0x2022);
        const std::size_t optional = kPe + 24;
        // 0x20B is the optional-header magic of a 64-bit image, whose optional header is 240 bytes
        // long with 16 data directories.
        Put16(optional, 0x20B);
        Put32(optional + 56, kRva + kSectionSize); // size of image
        Put32(optional + 60, kRaw);                // size of headers
        Put32(optional + 108, 16);                 // data directories
        // The section table follows straight after the 240-byte optional header. Its offsets 8,
        // 12, 16 and 20 hold the virtual size, virtual address, raw size and raw file offset.
        const std::size_t section = optional + 240;
        bytes_.replace(section, 6, ".edata");
        Put32(section + 8, kSectionSize);
        Put32(section + 12, kRva);
        Put32(section + 16, kSectionSize);
        Put32(section + 20, kRaw);

        // The directory, then the functions, the names, their ordinals, the
        // strings.
        std::vector<std::uint32_t> rvas;
        // Each name is paired with the index of its function, counted from zero, which is what the
        // name-ordinal table stores; the ordinal base is not added in.
        std::vector<std::pair<std::string, std::uint16_t>> names;
        std::vector<std::string> forwards;
        for (const std::string& f : functions) {
            // An "=X" entry adds only a name for the previous function and takes no slot of its
            // own. It must therefore follow a real entry, or the index wraps.
            if (f.rfind("=", 0) == 0) {
                names.push_back({f.substr(1), static_cast<std::uint16_t>(rvas.size() - 1)});
                continue;
            }
            const std::uint16_t index = static_cast<std::uint16_t>(rvas.size());
            // A zero address leaves a gap: the ordinal exists in the table but names no function.
            if (f == "-") {
                rvas.push_back(0);
            } else if (f.rfind("->", 0) == 0) {
                rvas.push_back(1); // set below, once the strings have places
                forwards.push_back(f.substr(2));
                names.push_back({f.substr(2), index});
            } else {
                // This address lies past the section, outside the export directory's range, so
                // readers see a real function and not a forward. The first function gets 0x2000,
                // the second 0x2010, and so on.
                rvas.push_back(0x2000 + 0x10 * index);
                if (!f.empty()) {
                    names.push_back({f, index});
                }
            }
        }
        // The name table is kept in name order, as in linker-made DLLs; pairs with equal names are
        // then ordered by index.
        std::sort(names.begin(), names.end());
        // The 40-byte directory comes first, then the tables and strings packed behind it. For
        // {"Beta","Alpha"} this gives functions at 0x1028, names at 0x1030, ordinals at 0x1038,
        // "Alpha" at 0x103C and "Beta" at 0x1042, and `at` ends at 0x1047.
        std::uint32_t at = kRva + 40;
        const std::uint32_t functionsAt = at;
        at += 4 * static_cast<std::uint32_t>(rvas.size());
        const std::uint32_t namesAt = at;
        at += 4 * static_cast<std::uint32_t>(names.size());
        const std::uint32_t ordinalsAt = at;
        at += 2 * static_cast<std::uint32_t>(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            Put32(Raw(namesAt + 4 * i), at);
            Put16(Raw(ordinalsAt + 2 * i), names[i].second);
            // The string overwrites zero bytes in place. The `+ 1` below skips the zero that is
            // already there as its terminator.
            bytes_.replace(Raw(at), names[i].first.size(), names[i].first);
            at += static_cast<std::uint32_t>(names[i].first.size()) + 1;
        }
        std::size_t forward = 0;
        for (std::size_t i = 0; i < rvas.size(); ++i) {
            // Forward targets are used up in the same order the constructor loop found them, so
            // the n-th marker gets the n-th forwarded name.
            if (rvas[i] == 1) {
                const std::string target = "OTHER." + forwards[forward++];
                rvas[i] = at;
                bytes_.replace(Raw(at), target.size(), target);
                at += static_cast<std::uint32_t>(target.size()) + 1;
            }
            Put32(Raw(functionsAt + 4 * i), rvas[i]);
        }
        // The export data directory spans up to the last string written. Any forward string
        // therefore falls inside it, and that placement is what makes an address a forward.
        Put32(optional + 112, kRva);
        Put32(optional + 116, at - kRva);
        // These are the directory's ordinal base, function count, name count and the three table
        // addresses, at offsets 16 to 36.
        Put32(Raw(kRva + 16), base);
        Put32(Raw(kRva + 20), static_cast<std::uint32_t>(rvas.size()));
        Put32(Raw(kRva + 24), static_cast<std::uint32_t>(names.size()));
        Put32(Raw(kRva + 28), functionsAt);
        Put32(Raw(kRva + 32), namesAt);
        Put32(Raw(kRva + 36), ordinalsAt);
    }

    // Writes the value little-endian. The method returns the object so that tests can chain damage
    // onto a built image.
    ExportingDll& Put16(std::size_t at, std::uint16_t value) {
        bytes_[at] = static_cast<char>(value & 0xFF);
        bytes_[at + 1] = static_cast<char>(value >> 8);
        return *this;
    }
    ExportingDll& Put32(std::size_t at, std::uint32_t value) {
        Put16(at, static_cast<std::uint16_t>(value & 0xFFFF));
        return Put16(at + 2, static_cast<std::uint16_t>(value >> 16));
    }
    // Shortens the image so that tests can build a file that stops partway through.
    ExportingDll& CutTo(std::size_t size) {
        bytes_.resize(size);
        return *this;
    }
    // Maps a section address to its file offset, for example 0x1028 to 0x228. It is only
    // meaningful for addresses inside the one section.
    static std::size_t Raw(std::uint32_t rva) { return rva - kRva + kRaw; }
    std::string Bytes() const { return bytes_; }

    static constexpr std::uint32_t kPe = 0x80;
    static constexpr std::uint32_t kRaw = 0x200;
    static constexpr std::uint32_t kRva = 0x1000;
    static constexpr std::uint32_t kSectionSize = 0x400;

private:
    std::string bytes_;
};

// Writes each export as "ordinal:name ", using "#" for an export with no name and a trailing ">"
// for a forward, so one string compare checks a whole table.
std::string Listed(const PeFile& file) {
    std::string text;
    for (const PeExport& e : file.exports) {
        text += std::to_string(e.ordinal) + ":" + (e.name.empty() ? "#" : e.name) +
                (e.forwarded ? ">" : "") + " ";
    }
    return text;
}

// The expected listings follow the ordinal base: with base 5 the first function is ordinal 5, a
// gap leaves its ordinal out, and two names for one function both show that function's ordinal.
TEST(SpyInstallRules, ReadsAnExportTable) {
    struct Case {
        const char* name;
        std::uint32_t base;
        std::vector<std::string> functions;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"by name", 1, {"Beta", "Alpha"}, "1:Beta 2:Alpha "},
        {"another base", 5, {"Alpha"}, "5:Alpha "},
        {"by number only", 1, {"Alpha", ""}, "1:Alpha 2:# "},
        {"a gap", 1, {"Alpha", "-", "Gamma"}, "1:Alpha 3:Gamma "},
        {"two names for one", 1, {"Alpha", "=Alias"}, "1:Alias 1:Alpha "},
        {"forwarded", 1, {"->Alpha"}, "1:Alpha> "},
        {"nothing exported", 1, {}, ""},
    };
    for (const Case& c : cases) {
        const PeFile file = ReadPeFile(ExportingDll(c.base, c.functions).Bytes());
        EXPECT_TRUE(file.complete) << c.name << ": " << file.problem;
        EXPECT_EQ(Listed(file), c.listed) << c.name;
    }
}

TEST(SpyInstallRules, AFileCutShortOrDamagedIsNoCompleteImage) {
    using Dll = ExportingDll;
    struct Case {
        const char* name;
        std::string bytes;
        std::string problem;
    };
    // Each image is damaged in one field. The section's raw data ends at 0x600 (1536) but the file
    // is cut at 0x300. The header size is set to 0x300 (768) with the file cut at 0x280. The
    // directory address 0x9000 lies beyond the image. The first name pointer, at kRva+40+4 when
    // there is one function, is pointed away. The first ordinal, at kRva+40+8, is set to 7
    // although there is only one function. The function count at kRva+20 is inflated.
    const std::vector<Case> cases = {
        {"cut in its section", Dll(1, {"Alpha"}).CutTo(Dll::kRaw + 0x100).Bytes(),
         "before the end of its section .edata at 1536: a copy cut short"},
        {"cut in its headers",
         Dll(1, {"Alpha"}).Put32(Dll::kPe + 24 + 60, 0x300).CutTo(0x280).Bytes(),
         "before the end of its headers at 768"},
        {"the table outside the file", Dll(1, {"Alpha"}).Put32(Dll::kPe + 24 + 112, 0x9000).Bytes(),
         "its export table lies outside the file"},
        {"a name outside the file",
         Dll(1, {"Alpha"}).Put32(Dll::Raw(Dll::kRva + 40 + 4), 0x9000).Bytes(),
         "its export table's name 1 is damaged"},
        {"a name's ordinal beyond the functions",
         Dll(1, {"Alpha"}).Put16(Dll::Raw(Dll::kRva + 40 + 8), 7).Bytes(),
         "its export table's name 1 is damaged"},
        {"millions of functions",
         Dll(1, {"Alpha"}).Put32(Dll::Raw(Dll::kRva + 20), 5000000).Bytes(),
         "its export table claims 5000000 functions"},
    };
    for (const Case& c : cases) {
        const PeFile file = ReadPeFile(c.bytes);
        EXPECT_FALSE(file.complete) << c.name;
        EXPECT_NE(file.problem.find(c.problem), std::string::npos)
            << c.name << ": " << file.problem;
    }
}

TEST(SpyInstallRules, TheStandInMustOfferWhatTheVendorsDriverExports) {
    // The stand-in's nine, numbered by name as the linker numbers them.
    const std::vector<std::string> nine = {
        "GetCallBack", "PelvarFinishChange",   "PelvarFinishPayment",
        "PelvarFree",  "PelvarGetMoneyStatus", "PelvarGetOverallStatus",
        "PelvarLogin", "PelvarLogout",         "PelvarReBegin"};
    const PeFile standIn = ReadPeFile(ExportingDll(1, nine).Bytes());
    ASSERT_EQ(standIn.exports.size(), 9u);
    struct Case {
        const char* name;
        std::uint32_t base;
        std::vector<std::string> vendor;
        std::vector<std::string> mismatches;
    };
    std::vector<std::string> declared = {"GetCallBack",
                                         "PelvarLogin",
                                         "PelvarLogout",
                                         "PelvarReBegin",
                                         "PelvarFinishPayment",
                                         "PelvarFinishChange",
                                         "PelvarGetOverallStatus",
                                         "PelvarGetMoneyStatus",
                                         "PelvarFree"};
    // A tenth, named export that sorts last among the vendor names, so it takes ordinal 10.
    std::vector<std::string> extra = nine;
    extra.push_back("PelvarSelfTest");
    // An empty entry adds an export by number only as ordinal 10, with no name.
    std::vector<std::string> byNumber = nine;
    byNumber.push_back("");
    const std::vector<Case> cases = {
        {"the same nine", 1, nine, {}},
        {"fewer: the stand-in records the call it cannot pass on",
         1,
         {"GetCallBack", "PelvarFinishChange"},
         {}},
        {"the same names numbered as declared",
         1,
         declared,
         {"PelvarLogin is ordinal 2 in the vendor's driver but 7 in the stand-in",
          "PelvarLogout is ordinal 3 in the vendor's driver but 8 in the stand-in",
          "PelvarReBegin is ordinal 4 in the vendor's driver but 9 in the stand-in",
          "PelvarFinishPayment is ordinal 5 in the vendor's driver but 3 in the stand-in",
          "PelvarFinishChange is ordinal 6 in the vendor's driver but 2 in the stand-in",
          "PelvarGetOverallStatus is ordinal 7 in the vendor's driver but 6 in the stand-in",
          "PelvarGetMoneyStatus is ordinal 8 in the vendor's driver but 5 in the stand-in",
          "PelvarFree is ordinal 9 in the vendor's driver but 4 in the stand-in"}},
        {"numbered from another base",
         10,
         {"GetCallBack"},
         {"GetCallBack is ordinal 10 in the vendor's driver but 1 in the stand-in"}},
        {"an export more",
         1,
         extra,
         {"the vendor's driver also exports PelvarSelfTest (ordinal 10), which the stand-in "
          "does not"}},
        {"an export by number only",
         1,
         byNumber,
         {"the vendor's driver exports ordinal 10 without a name, which the stand-in does not"}},
        {"a decorated name",
         1,
         {"_PelvarFree@4"},
         {"the vendor's driver also exports _PelvarFree@4 (ordinal 1), which the stand-in does "
          "not"}},
    };
    for (const Case& c : cases) {
        const PeFile vendor = ReadPeFile(ExportingDll(c.base, c.vendor).Bytes());
        ASSERT_TRUE(vendor.complete) << c.name;
        // Mismatches are compared as whole ordered lists, so both their wording and their order
        // are part of the expectation.
        EXPECT_EQ(ExportMismatches(vendor.exports, standIn.exports), c.mismatches) << c.name;
    }
}

// Only a file whose first element is testsuites or testsuite counts as a report. Leading bytes, an
// XML declaration or a comment may come before it. A trace header, another root element, a longer
// element name, a cut-off declaration or the start of an executable do not count.
TEST(SpyInstallRules, OnlyAnEarlierJunitReportMayBeReplaced) {
    struct Case {
        std::string head;
        bool junit;
    };
    const std::vector<Case> cases = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"DrvSpy\">", true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- made by CI -->\r\n<testsuite name=\"x\"/>",
         true},
        {"<testsuites>", true},
        {"{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n", false},
        {"<?xml version=\"1.0\"?><project name=\"build\">", false},
        {"<testsuitesX>", false},
        {"<?xml version=\"1.0\"", false},
        {"MZ\x90", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsJunitReport(c.head), c.junit) << c.head;
    }
}

// Both slash forms of a leading double separator count, as does the long-path UNC prefix in either
// case. Long-path and device prefixes that name a drive do not count, and neither do drive paths
// or paths starting at the root.
TEST(SpyInstallRules, KnowsANetworkPathByItsForm) {
    struct Case {
        std::wstring path;
        bool unc;
    };
    const std::vector<Case> cases = {
        {L"\\\\server\\share\\traces", true},
        {L"//server/share", true},
        {L"\\\\?\\UNC\\server\\share", true},
        {L"\\\\?\\unc\\server\\share", true},
        {L"\\\\?\\C:\\traces", false},
        {L"\\\\.\\C:\\traces", false},
        {L"C:\\traces", false},
        {L"\\traces", false},
    };
    for (const Case& c : cases) {
        // Copying each wide character into a char is enough for the ASCII paths used here, just to
        // print the failing case.
        EXPECT_EQ(IsUncPath(c.path), c.unc) << std::string(c.path.begin(), c.path.end());
    }
}

} // namespace
