#include "checker/win/DriverHost.h"

#include "contract/DriverText.h"
#include "checker/win/CodeWatch.h"
#include "checker/win/MessagePump.h"
#include "driver/Lifetime.h"
#include "driver/WideString.h"

#if !defined(_WIN64)
asm(R"(
    .text
    .globl _CheckerCallMeasured
_CheckerCallMeasured:
    push %ebp
    mov %esp, %ebp
    push %esi
    push %edi
    push %ebx
    mov 12(%ebp), %esi
    mov 16(%ebp), %ecx
1:
    test %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    dec %ecx
    jmp 1b
2:
    mov 16(%ebp), %ecx
    lea (%esp,%ecx,4), %edi
    call *8(%ebp)
    mov %edi, %ecx
    sub %esp, %ecx
    mov 20(%ebp), %ebx
    mov %ecx, (%ebx)
    lea -12(%ebp), %esp
    pop %ebx
    pop %edi
    pop %esi
    pop %ebp
    ret
)");
#endif

namespace child {
namespace {

// At most bytes of text, cut at a character boundary.
std::string Cut(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

constexpr std::size_t kMaxReasonBytes = 400;
constexpr std::size_t kMaxObservedBytes = 1000;
constexpr std::size_t kMaxObservedLines = 60;

} // namespace

void Report(const std::string& check, const CheckOutcome& outcome) {
    const std::size_t lines = std::min(outcome.observed.size(), kMaxObservedLines);
    for (std::size_t i = 0; i < lines; ++i) {
        channel::Send(
            {std::string(kMsgObserved), check, Cut(outcome.observed[i], kMaxObservedBytes)});
    }
    if (outcome.observed.size() > lines) {
        channel::Send({std::string(kMsgObserved), check,
                       "... and " +
                           GroupedNumber(static_cast<long long>(outcome.observed.size() - lines)) +
                           " more lines"});
    }
    channel::Send({std::string(kMsgResult), check, VerdictWord(outcome.verdict),
                   Cut(outcome.reason, kMaxReasonBytes)});
}

HMODULE Session::Load(const std::string& what, FloatingPointControl* after, double* ms) {
    channel::Send({std::string(kMsgCall), what, WideToUtf8(plan_.dllPath)});
    const double start = NowMs();
    HMODULE module = after ? LoadDriverLibrary(
                                 plan_.dllPath,
                                 [](void* p) {
                                     *static_cast<FloatingPointControl*>(p) =
                                         ReadFloatingPointControl();
                                 },
                                 after)
                           : LoadDriverLibrary(plan_.dllPath);
    const DWORD error = GetLastError();
    if (ms) {
        *ms = NowMs() - start;
    }
    channel::Send({std::string(kMsgRet), what,
                   std::to_string(static_cast<long long>((NowMs() - start) * 1000))});
    SetLastError(error);
    return module;
}

bool Session::Unload(HMODULE module, const std::string& what) {
    // Where the image was, to name a crash into it once it is gone.
    std::size_t size = 0;
    if (const auto* base = reinterpret_cast<const unsigned char*>(module)) {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        size = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew)
                   ->OptionalHeader.SizeOfImage;
    }
    const std::wstring& path = plan_.dllPath;
    const std::string name = WideToUtf8(path.substr(path.find_last_of(L"\\/") + 1));
    channel::Send({std::string(kMsgCall), what, ""});
    const double start = NowMs();
    UnloadDriverLibrary(module);
    const double end = NowMs();
    const bool gone = GetModuleHandleW(plan_.dllPath.c_str()) == nullptr;
    if (gone && size > 0) {
        channel::NoteUnloadedImage(module, size, name, end);
    }
    channel::Send(
        {std::string(kMsgRet), what, std::to_string(static_cast<long long>((end - start) * 1000))});
    module_ = nullptr;
    return gone;
}

bool Session::EnsureLoaded() {
    if (module_) {
        return true;
    }
    if (loadFailed_) {
        return false;
    }
    threadsBeforeLoad_ = Threads();
    DriverSteps steps;
    steps.load = [this] {
        FloatingPointControl after;
        const HMODULE module = Load("LoadLibrary", &after, nullptr);
        code_ = ImageCode(module);
        return module;
    };
    steps.getCallBack = [this](pelvar::GetCallBackFn) {
        if (Avoided(pelvar::kGetCallBack.name)) {
            return false;
        }
        registration_ = Call(pelvar::kGetCallBack, "callback", &CheckerCallback);
        registered_ = registration_->kind == CallOutcome::Returned;
        return registered_;
    };
    if (OpenDriver(module_, steps) == DriverOpened::NotLoaded) {
        loadFailed_ = true;
        return false;
    }
    return true;
}

CallRecord& Session::Record(const char* name, std::string args, std::string label) {
    CallRecord& record = sequence_.emplace_back();
    record.name = name;
    record.args = std::move(args);
    record.label = std::move(label);
    return record;
}

void Session::Free() {
    if (freeCalled_ || !EnsureLoaded()) {
        return;
    }
    freeCalled_ = true;
    // What does not need the release's outcome is judged before it: a
    // driver that ends the process after PelvarFree costs the floating-point
    // row no more than PelvarFree's own part.
    SendFloatingPointSoFar();
    freeOutcome_ = CallOutcome{}; // not exported, unless the call says otherwise
    DriverSteps steps;
    steps.free = [this](pelvar::FreeFn) {
        freeOutcome_ = Call(pelvar::kPelvarFree, "");
        freeReturnedAt_ = NowMs();
        return freeOutcome_->kind == CallOutcome::Returned;
    };
    // Whether the library may go is the release check's to say, after its
    // watch and its look at the threads.
    FreeDriver(module_, steps);
    Log().freed = true;
}

void Session::WatchAfterFree() {
    if (watchedAfterFree_ || !freeOutcome_ || freeOutcome_->kind != CallOutcome::Returned) {
        return;
    }
    watchedAfterFree_ = true;
    channel::Send({std::string(kMsgStep), "watching for callbacks and timers after PelvarFree"});
    // Whatever of the driver's still runs shows now: a message to its code
    // on this thread, its code run on any thread, a callback.
    codeWatched_ = CodeWatchWorks();
    if (codeWatched_) {
        ArmCodeWatch(code_, module_);
    }
    StartLateWatch(&code_);
    Pump(kAfterFreeWatchMs, [] {
        KeepCodeWatch();
        return false;
    });
    lateMessage_ = EndLateWatch();
    if (!codeWatched_) {
        return;
    }
    const std::optional<CodeRun> run = DisarmCodeWatch();
    // A thread that started or ended meanwhile had the watch look away for
    // a moment: the unload is watched as long as ever.
    codeWatched_ = !CodeWatchHadGaps();
    if (run) {
        // A thread of the driver's that finished within the grace: allowed,
        // but the watch saw nothing after it, so the unload is watched as
        // long as ever.
        if (!run->onCheckerThread && !StillRuns(*run)) {
            codeWatched_ = false;
        } else {
            lateCode_ = DescribeCodeRun(*run);
        }
    }
}

} // namespace child
