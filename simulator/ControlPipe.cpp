#include "simulator/ControlPipe.h"

#include <vector>

#include "helpers/OwnedHandle.h"
#include "simulator/scenario/Protocol.h"

namespace {

// A security descriptor whose DACL lets the current user, and no one else,
// open the pipe. The buffers are in ULONG_PTR units for the alignment the
// structures need.
class CurrentUserOnly {
public:
    CurrentUserOnly() {
        OwnedHandle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
        user_.resize(size / sizeof(ULONG_PTR) + 1);
        if (!GetTokenInformation(token.Get(), TokenUser, user_.data(),
                                 static_cast<DWORD>(user_.size() * sizeof(ULONG_PTR)), &size)) {
            return;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD aclSize =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl_.resize(aclSize / sizeof(ULONG_PTR) + 1);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        valid_ = true;
    }
    CurrentUserOnly(const CurrentUserOnly&) = delete;
    CurrentUserOnly& operator=(const CurrentUserOnly&) = delete;

    // nullptr when it could not be built: then no pipe rather than an open one.
    SECURITY_ATTRIBUTES* Get() { return valid_ ? &attributes_ : nullptr; }

private:
    std::vector<ULONG_PTR> user_;
    std::vector<ULONG_PTR> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

// Waits for an overlapped operation or stop; false when stop came first (the
// operation is then cancelled and finished) or the operation failed.
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD& bytes) {
    const HANDLE waits[] = {stop, overlapped.hEvent};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) != 0;
}

enum class Io { Done, Failed, Stopped };

Io Read(HANDLE pipe, HANDLE event, HANDLE stop, char* buffer, DWORD size, DWORD& got) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    got = 0;
    if (ReadFile(pipe, buffer, size, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) {
        if (Finish(pipe, overlapped, stop, got)) {
            return Io::Done;
        }
        return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0 ? Io::Stopped : Io::Failed;
    }
    return Io::Failed;
}

Io Write(HANDLE pipe, HANDLE event, HANDLE stop, const std::string& text) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    DWORD written = 0;
    if (WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        if (Finish(pipe, overlapped, stop, written) && written == text.size()) {
            return Io::Done;
        }
        return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0 ? Io::Stopped : Io::Failed;
    }
    return Io::Failed;
}

// One client, until it goes or stop is set; false for stop.
bool ServeClient(HANDLE pipe, HANDLE event, HANDLE stop,
                 const std::function<std::string(std::string_view)>& answer) {
    std::string pending;
    bool overlong = false;
    char buffer[1024];
    for (;;) {
        DWORD got = 0;
        const Io read = Read(pipe, event, stop, buffer, sizeof buffer, got);
        if (read != Io::Done) {
            return read != Io::Stopped;
        }
        for (DWORD i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (!overlong) {
                    pending += c;
                    // Refused whole: read as a step, the tail of a long line
                    // could be one.
                    if (pending.size() > sim::kMaxRequest) {
                        overlong = true;
                        pending.clear();
                    }
                }
                continue;
            }
            const std::string reply = overlong ? "error request longer than " +
                                                     std::to_string(sim::kMaxRequest) +
                                                     " bytes, nothing done"
                                               : answer(pending);
            pending.clear();
            overlong = false;
            const Io write = Write(pipe, event, stop, reply + "\n");
            if (write != Io::Done) {
                return write != Io::Stopped;
            }
        }
    }
}

} // namespace

void ServeControlPipe(HANDLE stop, const std::function<std::string(std::string_view)>& answer) {
    CurrentUserOnly security;
    if (!security.Get()) {
        return;
    }
    const std::wstring name =
        L"\\\\.\\pipe\\" + std::wstring(sim::kPipePrefix) + std::to_wstring(GetCurrentProcessId());
    // The first instance only: if the name is taken, someone else would get
    // our clients' steps, so we serve none.
    OwnedHandle pipe(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
        0, security.Get()));
    OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pipe || !event) {
        return;
    }
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.Get();
        ResetEvent(event.Get());
        DWORD unused = 0;
        if (!ConnectNamedPipe(pipe.Get(), &overlapped)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                if (!Finish(pipe.Get(), overlapped, stop, unused)) {
                    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
                        return;
                    }
                    DisconnectNamedPipe(pipe.Get());
                    continue;
                }
            } else if (error != ERROR_PIPE_CONNECTED) {
                // A client that came and went before we looked.
                DisconnectNamedPipe(pipe.Get());
                if (WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) {
                    return;
                }
                continue;
            }
        }
        if (!ServeClient(pipe.Get(), event.Get(), stop, answer)) {
            return;
        }
        DisconnectNamedPipe(pipe.Get());
    }
}
