#pragma once
// A trace as the tests look at it: its lines, and the members of a line read
// by name. Enough for lines the stand-in writes; the reader DrvSpy ships
// judges traces properly.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct TraceLines {
    std::filesystem::path file;
    std::string bytes;
    std::vector<std::string> lines; // without their CR LF
    bool endsWithCrLf = false;

    // The lines whose "ev" is ev, in order.
    std::vector<std::string> Events(const std::string& ev) const;
    // Index of the first line at or after from whose ev is ev and that holds
    // every one of the texts; -1 when none.
    int Find(const std::string& ev, const std::vector<std::string>& texts = {}, int from = 0) const;
};

// The only trace in folder (none or several: std::nullopt).
std::optional<TraceLines> ReadOnlyTrace(const std::filesystem::path& folder);

// The value of a top-level member as it is written: a number or
// true/false/null as text, a string without its quotes (escapes left as
// they are), an object or array with its brackets; nullopt when absent.
std::optional<std::string> Member(const std::string& line, const std::string& key);
