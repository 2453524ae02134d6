/*
 * Builds the size, sha256, fileVersion and productVersion members of the vendor line from
 * ReadDriverFile, writing null for each value the file did not yield.
 */
#include "spy/standin/VendorFacts.h"

#include "contract/DriverFile.h"

std::string VendorFileMembers(const std::wstring& path) {
    const DriverFile file = ReadDriverFile(path);
    std::string members =
        file.size ? "\"size\":" + std::to_string(*file.size) : std::string("\"size\":null");
    members += file.sha256.empty() ? ",\"sha256\":null" : ",\"sha256\":\"" + file.sha256 + "\"";
    // An empty file version nulls the product version too, which is written only beside it.
    if (file.fileVersion.empty()) {
        members += ",\"fileVersion\":null,\"productVersion\":null";
    } else {
        members += ",\"fileVersion\":\"" + file.fileVersion + "\"";
        members += ",\"productVersion\":\"" + file.productVersion + "\"";
    }
    return members;
}
