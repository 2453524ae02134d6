#include "checker/core/Attribution.h"

#include "checker/core/CheckTable.h"
#include "checker/core/Protocol.h"
#include "helpers/ExceptionName.h"
#include "contract/DriverText.h"

bool IsLanguageException(std::uint32_t code) {
    return code == 0xE06D7363u || code == 0x20474343u;
}

void Attribution::Begin(const std::string& check) {
    current_ = check;
    step_.clear();
    fault_.reset();
}

void Attribution::Result(const std::string& check) {
    finished_.insert(check);
    lastFinished_ = check;
}

void Attribution::Call(const std::string& what) {
    openCall_ = what;
    fault_.reset();
}

void Attribution::Return() {
    freed_ = freed_ || openCall_ == "PelvarFree";
    openCall_.clear();
    fault_.reset();
}

void Attribution::Step(const std::string& text) {
    step_ = text;
}

void Attribution::Exception(std::uint32_t code, const std::string& address,
                            const std::string& where, std::uint32_t threadId,
                            const std::string& threadStart) {
    if (IsLanguageException(code) || (code & 0xC0000000u) != 0xC0000000u) {
        return;
    }
    Fault fault;
    fault.code = code;
    const std::string name = ExceptionName(code);
    fault.text = Hex32(code) + (name.empty() ? "" : " " + name) + " at address " + address +
                 (where.empty() ? "" : " in " + where);
    fault.threadId = threadId;
    fault.threadStart = threadStart;
    fault_ = fault;
}

// PelvarFree is called by the callbacks check, but whether it comes back is
// what release judges.
std::string Attribution::Owner() const {
    const std::string release = CheckName(CheckId::Release);
    if (openCall_ == "PelvarFree" &&
        (current_ == CheckName(CheckId::Callbacks) || current_ == release)) {
        return release;
    }
    return current_;
}

std::string Attribution::Avoidable() const {
    if (openCall_ == "GetCallBack" || openCall_.rfind("Pelvar", 0) == 0) {
        return openCall_;
    }
    return {};
}

// A thread of the driver's that ends the process once PelvarFree has
// returned is the release's to judge, though the callbacks check, which
// calls it, may still be watching.
std::string Attribution::DriverThreadOwner() const {
    if (freed_ && current_ == CheckName(CheckId::Callbacks)) {
        return CheckName(CheckId::Release);
    }
    return current_;
}

std::optional<Death> Attribution::Ended(std::uint32_t exitCode) const {
    if (current_.empty()) {
        return std::nullopt;
    }
    // An exception explains the end only when the process ended by it: a
    // fault the driver handled and an exit it chose afterwards are not one.
    // Under Wine a stack overflow ends the process with exit code 0.
    const bool byFault = fault_ && (fault_->code == exitCode || fault_->code == 0xC00000FDu);
    std::string how;
    if (byFault) {
        how = fault_->text;
    } else {
        how = DescribeExitCode(exitCode);
        if (exitCode < 0x80000000u) {
            how += " (the driver ended the process)";
        }
    }
    Death death;
    if (byFault && fault_->text.find(kUnloadedImageMark) != std::string::npos) {
        // Whatever thread it came on, the code was the driver's: a timer or
        // thread it left behind ran into its image after the unload.
        death.check = DriverThreadOwner();
        death.driverThread = true;
        death.reason =
            "the driver's code ran after the library was unloaded and ended the "
            "process: " +
            fault_->text +
            (fault_->threadId == 0
                 ? std::string(", on the calling thread")
                 : ", on thread " + std::to_string(fault_->threadId) +
                       (fault_->threadStart.empty() ? ""
                                                    : " (started at " + fault_->threadStart + ")"));
    } else if (byFault && fault_->threadId != 0) {
        // A thread of the driver's own: not the export the checker was in.
        death.check = DriverThreadOwner();
        death.driverThread = true;
        death.reason = "a thread of the driver's (thread " + std::to_string(fault_->threadId) +
                       (fault_->threadStart.empty() ? "" : ", started at " + fault_->threadStart) +
                       ") ended the process: " + fault_->text +
                       (openCall_.empty() ? "" : ", while the checker was in " + openCall_);
    } else if (!openCall_.empty()) {
        death.check = Owner();
        death.reason = openCall_ + ": process ended with " + how;
        death.avoid = Avoidable();
    } else {
        death.check = current_;
        death.reason = "process ended with " + how + (step_.empty() ? "" : " while " + step_);
    }
    if (finished_.count(death.check)) {
        death.afterResult = true;
        death.reason += " (after this check had given its result)";
    }
    return death;
}

std::optional<Death> Attribution::Hung(unsigned timeoutMs, long long silentMs) const {
    if (current_.empty()) {
        return std::nullopt;
    }
    Death death;
    if (!openCall_.empty()) {
        death.check = Owner();
        death.reason = openCall_ + " did not return within " + GroupedNumber(timeoutMs) + " ms";
        if (openCall_.rfind("LoadLibrary", 0) == 0 || openCall_.rfind("FreeLibrary", 0) == 0) {
            death.reason += " (the library's entry point hangs)";
        }
        death.avoid = Avoidable();
    } else {
        death.check = current_;
        death.reason = "the check's process stopped answering for " + GroupedNumber(silentMs) +
                       " ms" + (step_.empty() ? "" : " while " + step_);
    }
    death.afterResult = finished_.count(death.check) > 0;
    return death;
}
