// DrvSpy's command line: the four commands as the README gives them, and
// the refusals that end with exit code 2.
#include "spy/tool/Command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    };
    for (const Case& c : cases) {
        const SpyCommandParse parse = ParseSpyCommand(c.args);
        ASSERT_TRUE(parse.command) << c.args[0] << ": " << parse.error;
        EXPECT_EQ(parse.command->kind, c.kind) << c.args[0];
        EXPECT_EQ(parse.command->path, c.path) << c.args[0];
        EXPECT_EQ(parse.command->traces, c.traces) << c.args[0];
        EXPECT_EQ(parse.command->junit, c.junit) << c.args[0];
    }
}

TEST(SpyCommand, RefusesWhatItCannotRead) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "no command: install, remove, list or report"},
        {{"instal", "C:\\Kassa"}, "unknown command 'instal': install, remove, list or report"},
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
    };
    for (const Case& c : cases) {
        const SpyCommandParse parse = ParseSpyCommand(c.args);
        EXPECT_FALSE(parse.command) << c.error;
        EXPECT_EQ(parse.error, c.error);
    }
}

} // namespace
