#pragma once
// What the tests of DrvSpy.exe's commands share: the test's own folder,
// files written and read as bytes, DrvSpy.exe run with its output taken, and
// a small trace of one session whose status query returns or faults.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

std::filesystem::path TestFolder();
std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

struct ToolRun {
    unsigned long exitCode = 0;
    std::string out, err;
};

using Environment = std::vector<std::pair<std::wstring, std::wstring>>;

// DrvSpy.exe (DRVSPY_EXE, beside the test) run with args; its output goes
// through files in work, with environment variables of its own when given.
// ProgramData is always one of the test's, so that no test writes into the
// prefix's.
ToolRun RunDrvSpy(const std::vector<std::wstring>& args, const std::filesystem::path& work,
                  Environment variables = {});

// Log-in, a status query that ends with statusEnd, PelvarFree and the
// unload; statusEnd is kReturned or kFaulted.
std::string Trace(const std::string& statusEnd);
extern const std::string kReturned;
extern const std::string kFaulted;
