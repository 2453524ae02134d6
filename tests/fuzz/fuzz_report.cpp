// Report-to-lines on arbitrary bytes: never crashes, and every line has the
// shape of its section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers/MoneyListing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string report(reinterpret_cast<const char*>(data), size);
    const LevelWords words{"Fel", "Tom", "Lag", "Hog", "Full", "OK"};
    const MoneyListing listing = MoneyReportToLines(report, ',', words);
    for (const std::string& line : listing.lines) {
        if (line.find("st ") == std::string::npos) {
            std::abort();
        }
    }
    // Never more lines than entries that end in a comma.
    std::size_t commas = 0;
    for (char c : report) {
        commas += c == ',';
    }
    if (listing.lines.size() > commas) {
        std::abort();
    }
    return 0;
}
