#pragma once
// Portable: no Windows header may be included here.
// Which check a child's death belongs to. The parent feeds it every line the
// child sent; when the child dies or stops answering before it is done, it
// says which check fails with what, and which export the next child must
// leave alone.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

struct Death {
    std::string check;        // the check that fails with it
    std::string reason;       // its FAIL reason
    std::string avoid;        // the export the next child must not call; may be empty
    bool afterResult = false; // the check had already sent its result
    // A thread of the driver's ended the process: no export is to blame, and
    // the next child would die of it the same way.
    bool driverThread = false;
};

class Attribution {
public:
    void Begin(const std::string& check);
    void Result(const std::string& check);
    void Call(const std::string& what);
    void Return();
    void Step(const std::string& text);
    // threadId 0: the checker's thread. threadStart: "0x... in Foo.dll", may
    // be empty; where: the module the address lies in, may be empty.
    void Exception(std::uint32_t code, const std::string& address, const std::string& where,
                   std::uint32_t threadId, const std::string& threadStart);

    bool InCall() const { return !openCall_.empty(); }
    const std::string& OpenCall() const { return openCall_; }
    const std::string& Current() const { return current_; }

    // The process ended with exitCode before it was done.
    std::optional<Death> Ended(std::uint32_t exitCode) const;
    // It stopped answering: within a call for timeoutMs, otherwise for
    // silentMs.
    std::optional<Death> Hung(unsigned timeoutMs, long long silentMs) const;

private:
    struct Fault {
        std::uint32_t code = 0;
        std::string text; // "c0000005 access violation at address 0x... in Foo.dll"
        std::uint32_t threadId = 0;
        std::string threadStart;
    };
    std::string Owner() const;
    std::string Avoidable() const;
    std::string DriverThreadOwner() const;

    std::string current_;
    std::string openCall_;
    bool freed_ = false; // PelvarFree has returned in this child
    std::string step_;
    std::optional<Fault> fault_; // the last since the open call began
    std::set<std::string> finished_;
    std::string lastFinished_;
};

// A C++ exception a driver throws; it may well catch it itself.
bool IsLanguageException(std::uint32_t code);
