#pragma once
// A child process of a test, its output read through a pipe; killed when the
// test ends so that a failed test leaves nothing behind.
#include <windows.h>

#include <string>

#include "helpers/OwnedHandle.h"

struct Finished {
    DWORD code = 0xFFFFFFFF;
    std::string out;
};

// A child process with its standard output read through a pipe.
class Child {
public:
    // With input, its standard input is a pipe that Write feeds.
    explicit Child(std::wstring command, bool input = false) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 0)) {
            return;
        }
        read_ = OwnedHandle(read);
        OwnedHandle writeEnd(write);
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = write;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        OwnedHandle inputEnd;
        if (input) {
            HANDLE in = nullptr;
            HANDLE feed = nullptr;
            if (!CreatePipe(&in, &feed, &inherit, 0)) {
                return;
            }
            inputEnd = OwnedHandle(in);
            input_ = OwnedHandle(feed);
            SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0);
            startup.hStdInput = in;
        }
        // In a job that ends it when the test program ends, even when the
        // test is killed for taking too long.
        job_ = OwnedHandle(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_.Get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                           &info)) {
            process_ = OwnedHandle(info.hProcess);
            OwnedHandle thread(info.hThread);
            AssignProcessToJobObject(job_.Get(), info.hProcess);
            ResumeThread(info.hThread);
            pid_ = info.dwProcessId;
        }
    }
    ~Child() {
        if (process_ && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.Get(), 9);
            WaitForSingleObject(process_.Get(), INFINITE);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return process_.Valid(); }
    DWORD Pid() const { return pid_; }
    bool Write(const std::string& text) {
        DWORD written = 0;
        return WriteFile(input_.Get(), text.data(), static_cast<DWORD>(text.size()), &written,
                         nullptr) &&
               written == text.size();
    }
    // The next line of output without its line end; empty at the end.
    std::string ReadLine() {
        std::string text;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(read_.Get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
            text += c;
        }
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        return text;
    }
    // Reads output until a line equal to line or the end.
    bool WaitForLine(const std::string& line) {
        std::string text;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(read_.Get(), &c, 1, &got, nullptr) && got == 1) {
            if (c == '\n') {
                if (!text.empty() && text.back() == '\r') {
                    text.pop_back();
                }
                if (text == line) {
                    return true;
                }
                text.clear();
            } else {
                text += c;
            }
        }
        return false;
    }
    Finished Finish() {
        Finished f;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            f.out.append(buffer, got);
        }
        WaitForSingleObject(process_.Get(), INFINITE);
        GetExitCodeProcess(process_.Get(), &f.code);
        return f;
    }

private:
    OwnedHandle read_;
    OwnedHandle input_;
    OwnedHandle job_;
    OwnedHandle process_;
    DWORD pid_ = 0;
};
