// The trace at the host's end: a thread that held its lock when the system
// ended it (in the middle of a long write) or that still holds it a moment
// (under Wine, one still being ended) leaves a file the last lines go on in,
// each line once.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helpers/OwnedHandle.h"
#include "spy/standin/TraceFile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnd = "{\"ev\":\"end\"}";
// Long enough that a write of it is still going when the test looks, short
// enough to stay in one part.
constexpr int kLines = 1500000;

fs::path TestFolder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return fs::path(path).parent_path();
}

std::string XLine(int n) {
    return "{\"ev\":\"x\",\"n\":" + std::to_string(n) + "}";
}

std::string Lines() {
    std::string lines;
    lines.reserve(static_cast<std::size_t>(kLines) * 32);
    for (int i = 0; i < kLines; ++i) {
        lines += XLine(i) + "\r\n";
    }
    return lines;
}

enum class Holder {
    WritesItsOwn, // Write: its lines and none waiting
    WritesPosted, // WritePosted: the waiting lines, cleared once written
};

enum class Fate {
    Ended,       // ended by the system in the middle
    LetsGoLater, // still running when the process's end asks for the lock
};

struct HolderRun {
    TraceFile trace;
    std::string lines;
    Holder holder = Holder::WritesItsOwn;
    std::atomic<bool> returned{false};
};

DWORD WINAPI HolderMain(void* parameter) {
    HolderRun& run = *static_cast<HolderRun*>(parameter);
    if (run.holder == Holder::WritesItsOwn) {
        run.trace.Write(run.lines);
    } else {
        run.trace.WritePosted();
    }
    run.returned = true;
    return 0;
}

std::uint64_t FileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

std::vector<std::string> ReadLines(const fs::path& file, bool& endsWithCrLf) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    endsWithCrLf = bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

struct Case {
    const char* name;
    Holder holder;
    Fate fate;
};

TEST(TraceFileAtProcessEnd, LastLinesFollowWhatTheHolderLeft) {
    const Case cases[] = {
        {"own lines, ended", Holder::WritesItsOwn, Fate::Ended},
        {"waiting lines, ended", Holder::WritesPosted, Fate::Ended},
        {"own lines, lets go later", Holder::WritesItsOwn, Fate::LetsGoLater},
    };
    const std::string lines = Lines();
    const fs::path root = TestFolder() / "tracefile_work";
    unsigned long pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The holder may return before the test can end it: then again.
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            std::error_code error;
            fs::remove_all(root, error);
            HolderRun run;
            run.lines = lines;
            run.holder = c.holder;
            SYSTEMTIME now{};
            GetSystemTime(&now);
            ASSERT_TRUE(run.trace.Open(root.wstring(), "Host.exe", ++pid, now));
            if (c.holder == Holder::WritesPosted) {
                run.trace.Post(run.lines);
            }
            const fs::path file = *fs::directory_iterator(root);
            const std::uint64_t before = FileSize(file);

            OwnedHandle thread(CreateThread(nullptr, 0, &HolderMain, &run, 0, nullptr));
            ASSERT_TRUE(thread);
            while (FileSize(file) == before && !run.returned) {
                SwitchToThread();
            }
            if (c.fate == Fate::Ended) {
                TerminateThread(thread.Get(), 99);
                WaitForSingleObject(thread.Get(), INFINITE);
            }
            caught = !run.returned;
            if (!caught) {
                WaitForSingleObject(thread.Get(), INFINITE);
                continue;
            }
            run.trace.WriteAtProcessEnd(std::string(kEnd) + "\r\n");
            // An ended holder is seen as ended and taken over, never waited
            // out; one that still runs past the process end's time limit
            // costs the last line, counted as dropped rather than waited for.
            const bool dropped = run.trace.Dropped() > 0;
            EXPECT_FALSE(dropped && c.fate == Fate::Ended) << "an ended holder was waited out";
            WaitForSingleObject(thread.Get(), INFINITE);

            bool endsWithCrLf = false;
            const std::vector<std::string> got = ReadLines(file, endsWithCrLf);
            ASSERT_GE(got.size(), 2u);
            // Every line once and in order, then the last one. Only a write
            // the system cut short (Wine ends a thread after its write, not
            // inside it) leaves a line cut: the trace then ends there, as a
            // host that died in a write leaves it.
            int next = 0;
            std::size_t i = 1;
            for (; i < got.size() && got[i] == XLine(next); ++i) {
                ++next;
            }
            if (dropped && next == kLines && i == got.size()) {
                EXPECT_TRUE(endsWithCrLf);
                continue;
            }
            ASSERT_EQ(i + 1, got.size())
                << "a line out of order or after a cut one: "
                << (i < got.size() ? got[i] : std::string("(the last line is missing)"));
            if (next == kLines) {
                EXPECT_EQ(got[i], kEnd);
                EXPECT_TRUE(endsWithCrLf);
            } else {
                EXPECT_EQ(c.fate, Fate::Ended);
                EXPECT_FALSE(endsWithCrLf);
                EXPECT_EQ(XLine(next).compare(0, got[i].size(), got[i]), 0) << got[i];
            }
        }
        if (!caught) {
            GTEST_SKIP() << "every write was done before the test could end it";
        }
    }
}

} // namespace
