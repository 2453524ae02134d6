/*
 * Reads the one .drvspy trace in a folder into its bytes and its CR LF-split lines, and picks out
 * events by the top-level "ev" member that Member finds. Member uses a small scan that counts
 * brackets and skips strings. Events and Find both match through Member, so an "ev" that appears
 * only inside a nested object or a string never counts.
 */
#include "TraceLines.h"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

std::vector<std::string> TraceLines::Events(const std::string& ev) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (Member(line, "ev") == ev) {
            found.push_back(line);
        }
    }
    return found;
}

int TraceLines::Find(const std::string& ev, const std::vector<std::string>& texts, int from) const {
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        if (Member(lines[i], "ev") != ev) {
            continue;
        }
        // With no texts, all stays true, so the first line at or after from with a matching ev is
        // returned.
        bool all = true;
        for (const std::string& text : texts) {
            all = all && lines[i].find(text) != std::string::npos;
        }
        if (all) {
            return i;
        }
    }
    return -1;
}

std::optional<TraceLines> ReadOnlyTrace(const fs::path& folder) {
    std::vector<fs::path> traces;
    std::error_code error;
    // If the folder cannot be read, error is set and the loop body never runs, so the result is
    // std::nullopt.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".drvspy") {
            traces.push_back(entry.path());
        }
    }
    if (traces.size() != 1) {
        return std::nullopt;
    }
    TraceLines trace;
    trace.file = traces.front();
    std::ifstream in(trace.file, std::ios::binary);
    trace.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    trace.endsWithCrLf =
        trace.bytes.size() >= 2 && trace.bytes.compare(trace.bytes.size() - 2, 2, "\r\n") == 0;
    std::size_t at = 0;
    // A last line without CR LF is kept whole. For example "a\r\nb" gives "a" and "b", while
    // "a\r\n" gives only "a" and no empty line after it.
    while (at < trace.bytes.size()) {
        const std::size_t end = trace.bytes.find("\r\n", at);
        trace.lines.push_back(
            trace.bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? trace.bytes.size() : end + 2;
    }
    return trace;
}

std::optional<std::string> Member(const std::string& line, const std::string& key) {
    // Only the top level: skip what lies inside nested objects and strings.
    int depth = 0;
    bool inString = false;
    const std::string quoted = "\"" + key + "\":";
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        // The key is checked before the quote test, so only a key at depth 1 can match. Any other
        // quote starts a skipped string, so "\"ev\":" inside a string value is never taken for the
        // key.
        if (depth == 1 && line.compare(i, quoted.size(), quoted) == 0) {
            std::size_t start = i + quoted.size();
            if (start < line.size() && line[start] == '"') {
                std::size_t end = start + 1;
                while (end < line.size() && line[end] != '"') {
                    // A backslash skips the character after it, so an escaped quote does not end
                    // the value.
                    end += line[end] == '\\' ? 2 : 1;
                }
                return line.substr(start + 1, end - start - 1);
            }
            // For {"o":{"a":1},"n":5}, "o" stops just past its matching '}' and gives {"a":1}. "n"
            // stops at the outer '}' and gives 5.
            int inner = 0;
            bool innerString = false;
            std::size_t end = start;
            for (; end < line.size(); ++end) {
                const char d = line[end];
                if (innerString) {
                    if (d == '\\') {
                        ++end;
                    } else if (d == '"') {
                        innerString = false;
                    }
                    continue;
                }
                if (d == '"') {
                    innerString = true;
                } else if (d == '{' || d == '[') {
                    ++inner;
                } else if (d == '}' || d == ']') {
                    if (inner == 0) {
                        break;
                    }
                    if (--inner == 0) {
                        ++end;
                        break;
                    }
                } else if (d == ',' && inner == 0) {
                    break;
                }
            }
            return line.substr(start, end - start);
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::nullopt;
}
