/*
 * Forms and reads back the names of trace files. ProgramStem and TraceBaseName make the base
 * "<program>-<pid>-<stamp>[-n]", and TracePartName adds the part and the .drvspy extension.
 * TraceProcessId takes such a name apart again from the right to recover the pid. IsoUtc writes
 * the same time fields in ISO 8601 form.
 */
#include "spy/record/TraceName.h"

#include <cstdio>

std::string ProgramStem(std::string_view programPath) {
    const std::size_t slash = programPath.find_last_of("\\/");
    std::string_view name =
        slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
    // Only a name longer than four characters loses its extension, so a file named just ".exe"
    // keeps it. OR-ing with 0x20 folds ASCII capitals, so ".EXE" matches too.
    if (name.size() > 4) {
        const std::string_view ext = name.substr(name.size() - 4);
        bool exe = ext[0] == '.';
        const char* lower = ".exe";
        for (std::size_t i = 1; exe && i < 4; ++i) {
            exe = (ext[i] | 0x20) == lower[i];
        }
        if (exe) {
            name.remove_suffix(4);
        }
    }
    return std::string(name);
}

std::string TraceBaseName(std::string_view program, unsigned long pid, const UtcTime& start,
                          int sameSecond) {
    // 32 bytes hold the 15-character stamp with room to spare.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", start.year, start.month,
                  start.day, start.hour, start.minute, start.second);
    std::string base = std::string(program) + "-" + std::to_string(pid) + "-" + stamp;
    // The first load in a second carries no -n, the second load gets -2, and so on.
    if (sameSecond > 1) {
        base += "-" + std::to_string(sameSecond);
    }
    return base;
}

std::string TracePartName(std::string_view base, int part) {
    std::string name(base);
    // Part 1 has no marker, giving base.drvspy; later parts follow as base.part2.drvspy and so on.
    if (part > 1) {
        name += ".part" + std::to_string(part);
    }
    return name + ".drvspy";
}

std::string IsoUtc(const UtcTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.month,
                  time.day, time.hour, time.minute, time.second);
    return text;
}

unsigned long TraceProcessId(std::string_view fileName) {
    constexpr std::string_view kExtension = ".drvspy";
    if (fileName.size() <= kExtension.size() ||
        fileName.substr(fileName.size() - kExtension.size()) != kExtension) {
        return 0;
    }
    // The program's name may hold dashes itself; the stamp after the pid
    // never does more than "yyyymmdd-hhmmss[-n]", so count from the right.
    std::string_view rest = fileName.substr(0, fileName.size() - kExtension.size());
    // Drops the first ".part" and everything after it, leaving the base.
    const std::size_t part = rest.find(".part");
    if (part != std::string_view::npos) {
        rest = rest.substr(0, part);
    }
    auto isDigits = [](std::string_view s) {
        if (s.empty()) {
            return false;
        }
        for (char c : s) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return true;
    };
    // Fields from the right: [-n] hhmmss yyyymmdd pid
    std::size_t end = rest.size();
    std::string_view fields[4];
    int count = 0;
    while (count < 4) {
        // Each step takes the field between the previous cut and the next dash to its left. For
        // "app-12-yyyymmdd-hhmmss-2" this collects "2", "hhmmss", "yyyymmdd" and "12".
        const std::size_t dash = rest.rfind('-', end == 0 ? 0 : end - 1);
        if (dash == std::string_view::npos) {
            break;
        }
        fields[count++] = rest.substr(dash + 1, end - dash - 1);
        end = dash;
    }
    int at = 0;
    // A first field of six characters is taken as the time. Otherwise the first field is taken as
    // the -n and skipped.
    if (count >= 1 && fields[0].size() != 6) {
        at = 1; // the -n of a second load in the same second
    }
    // Time, date and pid must be all digits, of six, eight and at most ten characters; any other
    // name yields 0.
    if (count < at + 3 || fields[at].size() != 6 || fields[at + 1].size() != 8 ||
        !isDigits(fields[at]) || !isDigits(fields[at + 1]) || !isDigits(fields[at + 2]) ||
        fields[at + 2].size() > 10) {
        return 0;
    }
    return std::stoul(std::string(fields[at + 2]));
}
