// Trace file names, the folder's cap and the settings file of the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spy/record/FolderCap.h"
#include "spy/record/Settings.h"
#include "spy/record/TraceName.h"

namespace {

TEST(SpyRecordName, NamesOfTracesAndTheirParts) {
    const UtcTime start{2026, 12, 7, 9, 5, 3};
    // A base name joins stem, pid and the UTC date and time with dashes; number 1 adds nothing and
    // a higher number appends -N.
    EXPECT_EQ(TraceBaseName("Pos", 4711, start, 1), "Pos-4711-20261207-090503");
    EXPECT_EQ(TraceBaseName("Pos", 4711, start, 3), "Pos-4711-20261207-090503-3");
    // Part 1 is the base plus .drvspy, later parts put .partN before the extension.
    EXPECT_EQ(TracePartName("Pos-4711-20261207-090503", 1), "Pos-4711-20261207-090503.drvspy");
    EXPECT_EQ(TracePartName("Pos-4711-20261207-090503", 2),
              "Pos-4711-20261207-090503.part2.drvspy");
    // IsoUtc writes the same time zero-padded in ISO 8601 form with a trailing Z.
    EXPECT_EQ(IsoUtc(start), "2026-12-07T09:05:03Z");

    // ProgramStem drops the folder at either slash and a final .exe in any case; a name that is
    // only .exe stays whole, and .exe elsewhere in the name is kept.
    struct Case {
        const char* path;
        const char* stem;
    } stems[] = {
        {"C:\\Kassa\\Pos.exe", "Pos"},
        {"C:\\Kassa\\POS.EXE", "POS"},
        {"Pos", "Pos"},
        {"C:/a/b/Kassa-2.exe", "Kassa-2"},
        {"C:\\x\\.exe", ".exe"},
        {"C:\\x\\app.exe.bak", "app.exe.bak"},
    };
    for (const Case& c : stems) {
        EXPECT_EQ(ProgramStem(c.path), c.stem) << c.path;
    }
}

// The pid is the number just before the date and time, found from the end, so a dash in the
// program name still parses; a wrong extension, a non-numeric pid, a date of the wrong length or
// no stem at all give 0.
TEST(SpyRecordName, ProcessIdIsReadBackFromTheName) {
    struct Case {
        const char* name;
        unsigned long pid;
    } cases[] = {
        {"Pos-4711-20261207-090503.drvspy", 4711},
        {"Pos-4711-20261207-090503-2.drvspy", 4711},
        {"Pos-4711-20261207-090503.part3.drvspy", 4711},
        {"Kassa-2-88-20261207-090503.drvspy", 88}, // a dash in the program's name
        {"Pos-4711-20261207-090503.txt", 0},
        {"notes.drvspy", 0},
        {"Pos-x-20261207-090503.drvspy", 0},
        {"Pos-4711-2026120-090503.drvspy", 0},
        {".drvspy", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TraceProcessId(c.name), c.pid) << c.name;
    }
}

TEST(SpyRecordName, FolderCapRemovesTheOldestFirstButWhatItMustKeep) {
    // Seven files of 400 bytes make 2800; removal walks from the oldest time, skips names in keep
    // and names that are not traces, and stops once the total is at or under the cap.
    const std::vector<TraceFileInfo> files = {
        {"A-1-20260101-000000.drvspy", 400, 30},
        {"A-2-20260101-000000.drvspy", 400, 10}, // oldest
        {"A-3-20260101-000000.drvspy", 400, 20},
        {"mine-9-20260101-000000.drvspy", 400, 5},        // this process's first part: kept
        {"mine-9-20260101-000000.part2.drvspy", 400, 7},  // an older part of its own: goes
        {"mine-9-20260101-000000.part3.drvspy", 400, 40}, // the part it writes: kept
        {"readme.drvspy", 400, 1},                        // not a trace: kept
    };
    const std::vector<std::string> keep = {"mine-9-20260101-000000.drvspy",
                                           "mine-9-20260101-000000.part3.drvspy"};
    // A busy name makes the callback return false, as for a file another process still holds open.
    struct Case {
        std::uint64_t cap;
        std::vector<std::string> busy; // still written by another process
        std::vector<std::string> removed;
        std::uint64_t left;
    } cases[] = {
        {2800, {}, {}, 2800},
        {2799, {}, {"mine-9-20260101-000000.part2.drvspy"}, 2400},
        {2000, {}, {"mine-9-20260101-000000.part2.drvspy", "A-2-20260101-000000.drvspy"}, 2000},
        // A file another process still has open stays counted; the next goes.
        {2000,
         {"A-2-20260101-000000.drvspy"},
         {"mine-9-20260101-000000.part2.drvspy", "A-3-20260101-000000.drvspy"},
         2000},
        {0,
         {},
         {"mine-9-20260101-000000.part2.drvspy", "A-2-20260101-000000.drvspy",
          "A-3-20260101-000000.drvspy", "A-1-20260101-000000.drvspy"},
         1200},
    };
    // Worked: cap 2799 skips readme (time 1) and the kept first part (5), removes the own part2
    // (7) and leaves 2400; cap 0 removes all four candidates and leaves 1200, the three protected
    // files.
    for (const Case& c : cases) {
        std::vector<std::string> removed;
        // KeepWithinCap returns the bytes left, which include any file whose removal the callback
        // refused.
        const std::uint64_t left = KeepWithinCap(files, c.cap, keep, [&](const std::string& name) {
            if (std::find(c.busy.begin(), c.busy.end(), name) != c.busy.end()) {
                return false;
            }
            removed.push_back(name);
            return true;
        });
        EXPECT_EQ(removed, c.removed) << c.cap;
        EXPECT_EQ(left, c.left) << c.cap;
    }
}

// The cases set the bound at 256 MiB free or 5 % of the disk: 255 MiB is full even on a large
// disk, 256 of 4000 MiB is not, and of 100000 MiB 4999 is full while exactly 5000 is not.
TEST(SpyRecordName, DiskNearlyFullLeavesTheProgramItsRoom) {
    constexpr std::uint64_t kMiB = 1ull << 20;
    const struct {
        std::uint64_t free, total;
        bool full;
    } cases[] = {
        {255 * kMiB, 100000 * kMiB, true},
        {256 * kMiB, 4000 * kMiB, false},
        {4999 * kMiB, 100000 * kMiB, true}, // under 5 %
        {5000 * kMiB, 100000 * kMiB, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiskNearlyFull(c.free, c.total), c.full)
            << c.free / kMiB << " of " << c.total / kMiB;
    }
}

// TracesSetting matches the key in any case, ignores a section header, a leading BOM and lines
// starting with ; or #, trims spaces, strips surrounding quotes and takes the first value; tracesX
// does not match, and a bare key or empty text gives an empty string.
TEST(SpyRecordName, TracesSettingOfTheIniFile) {
    struct Case {
        const char16_t* ini;
        const char16_t* traces;
    } cases[] = {
        {u"traces=D:\\Spår", u"D:\\Spår"},
        {u"[DrvSpy]\r\nTraces = D:\\t \r\n", u"D:\\t"},
        {u"\xFEFFtraces=x", u"x"},
        {u"; traces=no\r\n# traces=no\r\ntraces=yes", u"yes"},
        {u"traces=\"C:\\Program Files\\t\"", u"C:\\Program Files\\t"},
        {u"traces=first\ntraces=second", u"first"},
        {u"tracesX=no\nother=1", u""},
        {u"traces", u""},
        {u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TracesSetting(c.ini), std::u16string(c.traces));
    }
}

} // namespace
