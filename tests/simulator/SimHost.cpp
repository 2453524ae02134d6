// A host of the simulator for the tests of CashSim: loads the DLL named on
// its command line, logs in, prints the first status text it gets and keeps
// the DLL loaded until it is killed. The deposits it gets through the
// callback it prints, one line each. With --wait it loads the DLL only once
// a line comes on its standard input, so that a test can take the pipe's
// name first.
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
    if (argc > 2 && std::wstring(argv[2]) == L"--wait") {
        std::printf("waiting\n");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin)) {
            return 5;
        }
    }
    HMODULE dll = LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) {
        return 3;
    }
    const auto getCallBack = pelvar::LookUp(dll, pelvar::kGetCallBack);
    const auto login = pelvar::LookUp(dll, pelvar::kPelvarLogin);
    const auto status = pelvar::LookUp(dll, pelvar::kPelvarGetOverallStatus);
    if (!getCallBack || !login || !status) {
        return 4;
    }
    getCallBack(&PrintDeposit);
    BSTR one = SysAllocString(L"1");
    login(one, one);
    SysFreeString(one);
    BSTR text = nullptr;
    status(&text);
    // UTF-8, so that the test reads every character as the simulator said it.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(SysStringLen(text)),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(SysStringLen(text)), utf8.data(), n,
                        nullptr, nullptr);
    SysFreeString(text);
    std::printf("status %s\nready\n", utf8.c_str());
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
