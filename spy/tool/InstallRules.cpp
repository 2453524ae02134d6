#include "spy/tool/InstallRules.h"

#include <map>

std::vector<std::string> ExportMismatches(const std::vector<PeExport>& vendor,
                                          const std::vector<PeExport>& standIn) {
    std::map<std::string, std::uint32_t> standInOrdinal;
    for (const PeExport& e : standIn) {
        if (!e.name.empty()) {
            standInOrdinal[e.name] = e.ordinal;
        }
    }
    std::vector<std::string> mismatches;
    for (const PeExport& e : vendor) {
        const std::string ordinal = std::to_string(e.ordinal);
        // An export with no name can only be reached by number, and the map holds names only, so
        // such an export is always a mismatch.
        if (e.name.empty()) {
            mismatches.push_back("the vendor's driver exports ordinal " + ordinal +
                                 " without a name, which the stand-in does not");
            continue;
        }
        const auto found = standInOrdinal.find(e.name);
        if (found == standInOrdinal.end()) {
            mismatches.push_back("the vendor's driver also exports " + e.name + " (ordinal " +
                                 ordinal + "), which the stand-in does not");
        } else if (found->second != e.ordinal) {
            // The linker numbers the stand-in's exports by name; a program
            // that imports by number would call another function.
            mismatches.push_back(e.name + " is ordinal " + ordinal +
                                 " in the vendor's driver but " + std::to_string(found->second) +
                                 " in the stand-in");
        }
    }
    return mismatches;
}

bool IsJunitReport(std::string_view head) {
    std::size_t at = 0;
    // A UTF-8 byte order mark is skipped; any other leading bytes are left for the checks below.
    if (head.substr(0, 3) == "\xEF\xBB\xBF") {
        at = 3;
    }
    // The loop repeats so that several declarations and comments in a row, such as <?xml ...?>
    // then <!-- ... --> then <testsuites>, are all passed. One left unclosed within head gives
    // false, because the first element cannot then be seen.
    for (;;) {
        while (at < head.size() &&
               (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n')) {
            ++at;
        }
        if (head.compare(at, 2, "<?") == 0) {
            const std::size_t end = head.find("?>", at);
            if (end == std::string_view::npos) {
                return false;
            }
            at = end + 2;
        } else if (head.compare(at, 4, "<!--") == 0) {
            const std::size_t end = head.find("-->", at);
            if (end == std::string_view::npos) {
                return false;
            }
            at = end + 3;
        } else {
            break;
        }
    }
    // The name must be followed by a character that ends it, so <testsuitesX is not taken as a
    // report. A name that runs to the very end of head also gives false.
    for (const std::string_view element : {"<testsuites", "<testsuite"}) {
        if (head.compare(at, element.size(), element) == 0) {
            const std::size_t next = at + element.size();
            if (next < head.size() &&
                (head[next] == ' ' || head[next] == '>' || head[next] == '/' ||
                 head[next] == '\r' || head[next] == '\n' || head[next] == '\t')) {
                return true;
            }
        }
    }
    return false;
}

bool IsUncPath(std::wstring_view path) {
    const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() < 2 || !slash(path[0]) || !slash(path[1])) {
        return false;
    }
    // \\?\ and \\.\ lead to a local name, unless it is \\?\UNC\.
    if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && slash(path[3])) {
        const std::wstring_view rest = path.substr(4);
        return rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') &&
               (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
               slash(rest[3]);
    }
    // Any other path that begins with two slashes of either kind is taken as \\server\share.
    return true;
}
