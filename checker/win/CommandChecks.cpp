// The checks of what the command sequence gave: the calls themselves, the
// strings they returned and the money report.
#include <objbase.h>

#include "checker/win/ChildText.h"
#include "checker/win/DriverHost.h"
#include "contract/DriverText.h"
#include "helpers/Address.h"
#include "helpers/Ansi.h"
#include "helpers/LevelWords.h"
#include "helpers/Locale.h"

namespace child {
namespace {

// The system's free of an automation string frees the block at the text
// minus the prefix (8 bytes on 64-bit, 4 on 32-bit) through the task
// allocator: accept only a live block of that allocator there, big enough
// for the prefix, the text and its zero. Empty when it is one.
std::string CheckTaskAllocation(BSTR text, std::size_t units) {
    IMalloc* malloc = nullptr;
    if (FAILED(CoGetMalloc(1, &malloc)) || !malloc) {
        return {};
    }
    struct Releaser {
        IMalloc* p;
        ~Releaser() { p->Release(); }
    } releaser{malloc};
    void* block = reinterpret_cast<unsigned char*>(text) - sizeof(void*);
    const int owned = malloc->DidAlloc(block);
    if (owned == 0) {
        return "at " + HexAddress(text) + " has no block of the automation allocator " +
               std::to_string(sizeof(void*)) +
               " bytes before it (not made by SysAllocString): the console's free corrupts the "
               "heap";
    }
    if (owned < 0) {
        return {}; // the allocator cannot tell; the heap's own answer stands
    }
    const SIZE_T size = malloc->GetSize(block);
    const std::size_t needed = sizeof(void*) + units * 2 + 2;
    if (size != static_cast<SIZE_T>(-1) && size < needed) {
        return "claims " + std::to_string(units) + " characters, but its block of " +
               std::to_string(size) + " bytes holds fewer";
    }
    return {};
}

std::string Describe(const CallRecord& call) {
    const std::string head = call.name + "(" + call.args + ")";
    switch (call.outcome.kind) {
    case CallOutcome::Missing:
        return head + ": not exported, not called";
    case CallOutcome::Avoided:
        return head + ": not called, it ended the checker's process in an earlier run";
    case CallOutcome::Faulted:
        return head + ": " + call.outcome.fault + " (after " + Milliseconds(call.outcome.ms) + ")";
    case CallOutcome::Returned:
        break;
    }
    std::string text = head + ": returned";
    if (call.outcome.result) {
        text += " " + std::to_string(*call.outcome.result);
    }
    text += " after " + Milliseconds(call.outcome.ms);
    if (call.inspection) {
        if (call.inspection->null) {
            text += ", a null string";
        } else if (call.inspection->proper) {
            text += ", " + GroupedNumber(static_cast<long long>(call.inspection->text.size())) +
                    " characters";
        }
    }
    return text;
}

} // namespace

CheckOutcome Session::CheckCommands() {
    EnsureSequence();
    std::vector<CommandSeen> calls;
    for (const CallRecord& call : sequence_) {
        calls.push_back({call.name, call.outcome, Describe(call)});
    }
    return JudgeCommands(calls);
}

CheckOutcome Session::CheckStrings() {
    EnsureSequence();
    int strings = 0;
    int nulls = 0;
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < sequence_.size(); ++i) {
        CallRecord& call = sequence_[i];
        if (!call.inspection) {
            continue;
        }
        ++strings;
        StringInspection& inspection = *call.inspection;
        nulls += inspection.null;
        // The console frees each string it gets: the same allocation twice
        // would be freed twice.
        for (std::size_t j = 0; j < i && inspection.proper && !inspection.null; ++j) {
            if (sequence_[j].string == call.string && sequence_[j].inspection &&
                sequence_[j].inspection->proper) {
                inspection.proper = false;
                inspection.problem = "is the same allocation that " + sequence_[j].label +
                                     " returned: the console would free it twice";
            }
        }
        if (inspection.proper && !inspection.null) {
            const std::string allocator = CheckTaskAllocation(call.string, inspection.text.size());
            if (!allocator.empty()) {
                inspection.proper = false;
                inspection.problem = allocator;
            }
        }
        if (!inspection.proper) {
            problems.push_back(call.label + " returned a string that " + inspection.problem);
        }
        if (inspection.proper || !inspection.text.empty()) {
            channel::Send({std::string(kMsgText), call.label,
                           Utf8(inspection.text,
                                call.name == "PelvarGetMoneyStatus" ? 500 : kShownTextUnits)});
        }
    }
    if (strings == 0) {
        return JudgeStrings(0, 0, {});
    }
    // Strings that are proper are freed as the console frees them; the
    // others are left alone, since freeing them is the harm.
    for (CallRecord& call : sequence_) {
        if (call.inspection && call.inspection->proper && call.string) {
            BSTR text = call.string;
            std::string fault;
            const bool ok =
                InvokeGuarded([](void* p) { SysFreeString(*static_cast<BSTR*>(p)); }, &text, fault);
            if (!ok) {
                problems.push_back(call.label + "'s string could not be freed: " + fault);
            }
            call.string = nullptr;
        }
    }
    return JudgeStrings(strings, nulls, problems);
}

CheckOutcome Session::CheckMoneyReport() {
    EnsureSequence();
    const CallRecord* money = nullptr;
    for (const CallRecord& call : sequence_) {
        if (call.name == pelvar::kPelvarGetMoneyStatus.name) {
            money = &call;
        }
    }
    const char separator = plan_.decimal;
    if (!money || money->outcome.kind != CallOutcome::Returned || !money->inspection ||
        (!money->inspection->proper && money->inspection->text.empty())) {
        return JudgeMoneyReport(std::nullopt, separator);
    }
    // Read as the console reads it: in the system's code page, by the
    // user's decimal separator.
    const std::u16string& text = money->inspection->text;
    const std::string report =
        WideToAnsi(std::wstring_view(reinterpret_cast<const wchar_t*>(text.data()), text.size()));
    MoneyReportFindings findings = AnalyseMoneyReport(report, separator, CodePageLevelWords());
    for (std::string& line : findings.lines) {
        line = AnsiToUtf8(line);
    }
    for (std::string& warning : findings.warnings) {
        warning = AnsiToUtf8(warning);
    }
    if (findings.failure) {
        findings.failure = AnsiToUtf8(*findings.failure);
    }
    return JudgeMoneyReport(findings, separator);
}

} // namespace child
