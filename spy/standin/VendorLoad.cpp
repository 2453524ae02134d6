/*
 * Loads the vendor's DLL from the given folder, records its image range, and looks up its exports
 * into the shared session state. It then writes one trace line, saying either what the file is and
 * how long the load took or why the load failed. FreeVendor drops the reference this load took.
 */
#include "spy/standin/VendorLoad.h"

#include <windows.h>

#include "helpers/Ansi.h"
#include "helpers/SystemMessage.h"
#include "spy/record/JsonLine.h"
#include "spy/standin/SessionState.h"
#include "spy/standin/VendorFacts.h"

namespace spy {

void LoadVendor(const std::wstring& folder) {
    const std::wstring vendorPath = folder + L"\\MurroTolvane.vendor.dll";
    const std::int64_t before = TraceFile::Now();
    // g_loadingVendor is set only while LoadLibraryExW runs, so the vendor's entry point runs with
    // the flag raised.
    g_loadingVendor.store(true);
    g_vendor = LoadLibraryExW(vendorPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    g_loadingVendor.store(false);
    // Read before anything else can overwrite the thread's last error; it is used only on the
    // missing branch.
    const DWORD loadError = GetLastError();
    const std::int64_t loadUs = TraceFile::Now() - before;
    if (g_vendor) {
        // The module handle is the image base. Its DOS header's e_lfanew leads to the NT headers,
        // and SizeOfImage gives the end of the range from g_vendorBase to g_vendorEnd.
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
            reinterpret_cast<unsigned char*>(g_vendor) +
            reinterpret_cast<IMAGE_DOS_HEADER*>(g_vendor)->e_lfanew);
        g_vendorBase = reinterpret_cast<std::uintptr_t>(g_vendor);
        g_vendorEnd = g_vendorBase + nt->OptionalHeader.SizeOfImage;
        // Each lookup may come back null when the vendor lacks that export; callers see a null
        // entry.
        g_exports.getCallBack = pelvar::LookUp(g_vendor, pelvar::kGetCallBack);
        g_exports.login = pelvar::LookUp(g_vendor, pelvar::kPelvarLogin);
        g_exports.logout = pelvar::LookUp(g_vendor, pelvar::kPelvarLogout);
        g_exports.reBegin = pelvar::LookUp(g_vendor, pelvar::kPelvarReBegin);
        g_exports.finishPayment = pelvar::LookUp(g_vendor, pelvar::kPelvarFinishPayment);
        g_exports.finishChange = pelvar::LookUp(g_vendor, pelvar::kPelvarFinishChange);
        g_exports.getOverallStatus = pelvar::LookUp(g_vendor, pelvar::kPelvarGetOverallStatus);
        g_exports.getMoneyStatus = pelvar::LookUp(g_vendor, pelvar::kPelvarGetMoneyStatus);
        g_exports.free = pelvar::LookUp(g_vendor, pelvar::kPelvarFree);
        Record([&] {
            // The path is escaped as JSON by hand here. loadMs is truncated, so a load of 1999 us
            // is written as 1.
            g_trace.Write("{\"ev\":\"vendor\",\"t\":" + std::to_string(TraceFile::Now()) +
                          ",\"path\":\"" +
                          [&] {
                              std::string escaped;
                              AppendJsonEscaped(escaped, WideToUtf8(vendorPath));
                              return escaped;
                          }() +
                          "\"," + VendorFileMembers(vendorPath) +
                          ",\"bits\":" + std::to_string(sizeof(void*) * 8) +
                          ",\"loadMs\":" + std::to_string(loadUs / 1000) + "}\r\n");
        });
    } else {
        Record([&] {
            g_trace.Write(JsonLine("vendor-missing")
                              .Number("t", TraceFile::Now())
                              .String("path", WideToUtf8(vendorPath))
                              .String("error", SystemMessage(loadError))
                              .Finish());
        });
    }
}

// Nulling g_vendor after the free makes a second call do nothing.
void FreeVendor() {
    if (g_vendor) {
        FreeLibrary(g_vendor);
        g_vendor = nullptr;
    }
}

} // namespace spy
