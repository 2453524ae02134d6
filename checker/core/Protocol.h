#pragma once
// Portable: no Windows header may be included here.
// What a child tells the parent: one message per line, fields separated by
// tabs. The child writes each line the moment it happens, so that whatever
// ends the child, the parent knows what it was doing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The message kinds, first field of each line:
//   begin  <check>                    the child starts a check
//   call   <what> <arguments>         it is about to call into the driver
//   ret    <what> <microseconds>      the call came back (returned or faulted)
//   step   <text>                     what it does between calls
//   wait   <milliseconds>             it waits that long at most, sending nothing
//   exc    <code> <address> <where>   an exception was raised (first chance)
//   result <check> <verdict> <reason>
//   obs    <check> <line>             what was observed, for the report
//   text   <label> <text>             a text from the driver, made printable
//   fact   <key> <value>              for the parent's planning
//   done                              every check asked for has reported
inline constexpr std::string_view kMsgBegin = "begin";
inline constexpr std::string_view kMsgCall = "call";
inline constexpr std::string_view kMsgRet = "ret";
inline constexpr std::string_view kMsgStep = "step";
inline constexpr std::string_view kMsgWait = "wait";
inline constexpr std::string_view kMsgException = "exc";
inline constexpr std::string_view kMsgResult = "result";
inline constexpr std::string_view kMsgObserved = "obs";
inline constexpr std::string_view kMsgText = "text";
inline constexpr std::string_view kMsgFact = "fact";
inline constexpr std::string_view kMsgDone = "done";

// fact: the floating-point check's verdict and reason for the calls before
// PelvarFree ("WARN PelvarReBegin left ..."), sent as the release begins.
inline constexpr std::string_view kFactFloatingPointSoFar = "floating-point-so-far";

// One line, '\n' at the end; backslash, tab, CR and LF inside a field are
// escaped, so a field may hold anything.
std::string EncodeMessage(const std::vector<std::string>& fields);
// The fields of one line (without its '\n').
std::vector<std::string> DecodeMessage(std::string_view line);

// What a child is to do: the parent writes it onto the child's command line.
struct ChildPlan {
    std::wstring dllPath;            // full path
    std::vector<std::string> checks; // names, in order
    std::vector<std::string> avoid;  // exports that ended an earlier child
    unsigned timeoutMs = 10000;
    int cycles = 100;
    std::int64_t amount = 0; // ten-thousandths
    std::string amountText;
    char decimal = '.'; // the separator the money report is read by
};

// Where an exception's address lies in the image of a driver unloaded
// before it: "<file>" kUnloadedImageMark "<n> ms before".
inline constexpr const char* kUnloadedImageMark = "'s image, unloaded ";

// "c00000fd stack overflow", "c0000409" or "exit code 3": how a process
// ended, from its exit code. Codes with the error severity are exceptions.
std::string DescribeExitCode(std::uint32_t code);
// Eight lower-case hex digits.
std::string Hex32(std::uint32_t value);
