// A host of the simulator for the tests of CashSim: loads the DLL named on
// its command line, logs in, and keeps it loaded until it is killed. The
// deposits it gets through the callback it prints, one line each.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "driver/Exports.h"

namespace {

void __stdcall PrintDeposit(BSTR amount) {
    std::printf("deposit %ls\n", amount ? amount : L"");
    std::fflush(stdout);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    HMODULE dll = LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) {
        return 3;
    }
    const auto getCallBack = pelvar::LookUp(dll, pelvar::kGetCallBack);
    const auto login = pelvar::LookUp(dll, pelvar::kPelvarLogin);
    if (!getCallBack || !login) {
        return 4;
    }
    getCallBack(&PrintDeposit);
    BSTR one = SysAllocString(L"1");
    login(one, one);
    SysFreeString(one);
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
