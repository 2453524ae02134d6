#include "simulator/ControlPipe.h"

#include <memory>
#include <vector>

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

std::wstring PipeName() {
    return L"\\\\.\\pipe\\" + std::wstring(sim::kPipePrefix) +
           std::to_wstring(GetCurrentProcessId());
}

OwnedHandle MakeInstance(bool first) {
    CurrentUserOnly security;
    if (!security.Get()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return OwnedHandle();
    }
    return OwnedHandle(CreateNamedPipeW(
        PipeName().c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, kMostClients,
        4096, 4096, 0, security.Get()));
}

// The process serving the pipe of this name, by connecting to it once.
DWORD HolderOf(const std::wstring& name) {
    OwnedHandle pipe(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    ULONG pid = 0;
    if (!pipe || !GetNamedPipeServerProcessId(pipe.Get(), &pid)) {
        return 0;
    }
    return pid;
}

// Waits for an overlapped operation, stop or the timeout; false when it did
// not complete (it is then cancelled and finished) or failed.
enum class Io { Done, Failed, Stopped, Idle };

Io Finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD timeoutMs, DWORD& bytes) {
    // The operation first: a reply written as stop came is still a reply.
    const HANDLE waits[] = {overlapped.hEvent, stop};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (woke != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
        return woke == WAIT_TIMEOUT ? Io::Idle : Io::Stopped;
    }
    return GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) ? Io::Done : Io::Failed;
}

Io Read(HANDLE pipe, HANDLE event, HANDLE stop, char* buffer, DWORD size, DWORD& got) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    got = 0;
    if (!ReadFile(pipe, buffer, size, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        return Io::Failed;
    }
    return Finish(pipe, overlapped, stop, kClientIdleMs, got);
}

Io Write(HANDLE pipe, HANDLE event, HANDLE stop, const std::string& text) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    DWORD written = 0;
    if (!WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        return Io::Failed;
    }
    // A client that does not read its replies is as silent as one that
    // sends nothing.
    const Io io = Finish(pipe, overlapped, stop, kClientIdleMs, written);
    return io == Io::Done && written != text.size() ? Io::Failed : io;
}

// One connected client, until it goes, falls silent or stop is set.
struct Client {
    OwnedHandle pipe;
    OwnedHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE stop = nullptr;
    const std::function<std::string(std::string_view)>* answer = nullptr;
    OwnedHandle thread;
    // Set by the client's thread as its last act, so the server can reap it.
    OwnedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

std::string Reply(const Client& c, const std::string& line, bool overlong) {
    const sim::Tagged tagged = sim::SplitTag(line);
    const std::string reply = overlong
                                  ? "error request longer than " +
                                        std::to_string(sim::kMaxRequest) + " bytes, nothing done"
                                  : (*c.answer)(tagged.body);
    return tagged.tag ? sim::WithTag(*tagged.tag, reply) : reply;
}

void ServeClient(Client& c) {
    std::string pending;
    std::string head; // of an overlong line: its tag, if it had one
    bool overlong = false;
    char buffer[1024];
    for (;;) {
        DWORD got = 0;
        if (Read(c.pipe.Get(), c.event.Get(), c.stop, buffer, sizeof buffer, got) != Io::Done) {
            return;
        }
        for (DWORD i = 0; i < got; ++i) {
            const char ch = buffer[i];
            if (ch != '\n') {
                if (!overlong) {
                    pending += ch;
                    // Refused whole: read as a step, the tail of a long line
                    // could be one.
                    if (pending.size() > sim::kMaxRequest) {
                        overlong = true;
                        head = pending.substr(0, 16);
                        pending.clear();
                    }
                }
                continue;
            }
            const std::string reply = Reply(c, overlong ? head : pending, overlong);
            pending.clear();
            overlong = false;
            if (Write(c.pipe.Get(), c.event.Get(), c.stop, reply + "\n") != Io::Done) {
                return;
            }
        }
    }
}

DWORD WINAPI ClientMain(void* param) {
    auto* c = static_cast<Client*>(param);
    try {
        ServeClient(*c);
    } catch (...) {
        // Out of memory: this client goes, the others stay.
    }
    // Closed, not disconnected, once the server reaps it: a disconnect
    // would throw away a last reply the client has yet to read.
    SetEvent(c->done.Get());
    return 0;
}

} // namespace

bool ControlPipe::Create(std::wstring& trouble) {
    first_ = MakeInstance(true);
    if (first_) {
        return true;
    }
    const DWORD error = GetLastError();
    const std::wstring name = PipeName();
    const DWORD holder = HolderOf(name);
    trouble = L"Control pipe " + name +
              (holder ? L" is held by process " + std::to_wstring(holder)
                      : L" could not be made (error " + std::to_wstring(error) + L")") +
              L": CashSim cannot reach this simulator";
    return false;
}

void ControlPipe::Serve(HANDLE stop, const std::function<std::string(std::string_view)>& answer) {
    OwnedHandle listening = std::move(first_);
    OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::unique_ptr<Client>> clients;
    auto reap = [&] {
        for (auto it = clients.begin(); it != clients.end();) {
            if (WaitForSingleObject((*it)->done.Get(), 0) == WAIT_OBJECT_0) {
                WaitForSingleObject((*it)->thread.Get(), INFINITE);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    };
    // One connect is pending at a time, on the instance not yet taken; it
    // stays pending while the loop wakes now and then to let go of clients
    // that are done.
    OVERLAPPED overlapped{};
    bool pending = false;
    while (event && WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        reap();
        if (!listening) {
            // Every instance was taken: wait for a client to go.
            listening = MakeInstance(false);
            if (!listening) {
                WaitForSingleObject(stop, 100);
                continue;
            }
        }
        bool connected = false;
        if (!pending) {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event.Get();
            ResetEvent(event.Get());
            if (ConnectNamedPipe(listening.Get(), &overlapped)) {
                connected = true;
            } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (GetLastError() == ERROR_IO_PENDING) {
                pending = true;
            } else {
                // A client that came and went before we looked.
                DisconnectNamedPipe(listening.Get());
                WaitForSingleObject(stop, 10);
                continue;
            }
        }
        if (pending) {
            const HANDLE waits[] = {stop, event.Get()};
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 1000);
            if (woke == WAIT_TIMEOUT) {
                continue;
            }
            DWORD unused = 0;
            if (woke != WAIT_OBJECT_0 + 1) {
                CancelIoEx(listening.Get(), &overlapped);
                GetOverlappedResult(listening.Get(), &overlapped, &unused, TRUE);
                break;
            }
            pending = false;
            connected = GetOverlappedResult(listening.Get(), &overlapped, &unused, FALSE) != 0;
            if (!connected) {
                DisconnectNamedPipe(listening.Get());
                continue;
            }
        }
        auto client = std::make_unique<Client>();
        client->stop = stop;
        client->answer = &answer;
        if (!client->event || !client->done) {
            DisconnectNamedPipe(listening.Get());
            continue;
        }
        client->pipe = std::move(listening);
        client->thread =
            OwnedHandle(CreateThread(nullptr, 0, &ClientMain, client.get(), 0, nullptr));
        if (client->thread) {
            clients.push_back(std::move(client));
        }
    }
    // Stop is set: every client's wait ends with it.
    for (const auto& c : clients) {
        WaitForSingleObject(c->thread.Get(), INFINITE);
    }
}
