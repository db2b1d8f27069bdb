#include "platform/host/console_export.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/console_link.h"
#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/virtual_pc.h"

namespace hostpc {
namespace {

using consolelink::KeyboardState;
using consolelink::MessageReader;
using consolelink::MessageType;

constexpr uint64_t kScreenIntervalNs = 20000000;      // at most 50 screens a second to a console
constexpr uint64_t kTypistIdleNs = 60000000000ull;    // a typist silent this long gives the keyboard up
constexpr int kSendBufferBytes = 16 * 1024;           // the kernel's part of a console's backlog
constexpr int kListenBacklog = 4;

void CloseQuietly(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

class ConsoleClient;

struct Export {
    std::string path;
    ino_t inode = 0;  // of the socket we made, so only ours is removed
    int listenFd = -1;
    ConsoleClient* typist = nullptr;
    uint64_t typistLastKeyNs = 0;
};

Export& E() {
    static Export state;
    return state;
}

KeyboardState StateFor(const ConsoleClient* client) {
    if (!E().typist) return KeyboardState::Free;
    return E().typist == client ? KeyboardState::Yours : KeyboardState::Taken;
}

class ConsoleClient final : public Pollable {
public:
    bool InUse() const { return fd_ >= 0; }

    void Attach(int fd) {
        fd_ = fd;
        out_.clear();
        sent_ = 0;
        reader_ = MessageReader(consolelink::kMaxKeysPayload);
        stateSent_ = -1;
        bellPending_ = false;
        screenSent_ = false;
        lastScreenNs_ = 0;
        readable_ = true;  // what the console sent before it was taken is read at its first service
        const uint8_t version = consolelink::kVersion;
        consolelink::AppendMessage(out_, MessageType::Hello, &version, 1);
        Compose(NowNs());  // the whole screen at once
        Flush();
        if (InUse()) AddPollable(this);
    }

    void Detach() {
        if (!InUse()) return;
        RemovePollable(this);
        CloseQuietly(fd_);
        out_.clear();
        if (E().typist == this) E().typist = nullptr;
    }

    void Ring() { bellPending_ = true; }

    // Sends what is pending and, when nothing is, the current state: no
    // waiting, whatever the socket takes now.
    void Service(uint64_t nowNs) override {
        if (!InUse()) return;
        if (readable_) {
            readable_ = false;
            Receive(nowNs);
            if (!InUse()) return;
        }
        if (sent_ == out_.size()) Compose(nowNs);
        Flush();
    }

    uint64_t NextDeadlineNs() override {
        if (!InUse() || sent_ != out_.size() || !ScreenDue()) return UINT64_MAX;
        return lastScreenNs_ + kScreenIntervalNs;
    }
    int WakeFd() override { return fd_; }
    bool WakeOnWritable() override { return sent_ != out_.size(); }
    void DescriptorReady(short revents) override {
        if (revents & (POLLIN | POLLHUP | POLLERR)) readable_ = true;
    }

    // At the door's exit: the rest of a half-sent batch and the last
    // screen behind it, as far as the socket takes them now.
    void Finish() {
        if (!InUse()) return;
        Flush();
        out_.erase(0, sent_);
        sent_ = 0;
        if (ScreenDue()) AppendCurrentScreen();
        Flush();
        Detach();
    }

private:
    bool ScreenDue() const { return !screenSent_ || screenGeneration_ != ScreenGeneration(); }

    void AppendCurrentScreen() {
        ScreenPicture picture;
        TakeScreenPicture(picture);
        screenGeneration_ = ScreenGeneration();
        consolelink::AppendScreen(out_, picture);
        screenSent_ = true;
    }

    // Builds the next batch: the keyboard state when it changed, a bell,
    // and the screen when it changed and the interval has passed.
    void Compose(uint64_t nowNs) {
        out_.erase(0, sent_);
        sent_ = 0;
        const auto state = static_cast<uint8_t>(StateFor(this));
        if (state != stateSent_) {
            consolelink::AppendMessage(out_, MessageType::Keyboard, &state, 1);
            stateSent_ = state;
        }
        if (bellPending_) {
            consolelink::AppendMessage(out_, MessageType::Bell, nullptr, 0);
            bellPending_ = false;
        }
        if (ScreenDue() && (!screenSent_ || nowNs >= lastScreenNs_ + kScreenIntervalNs)) {
            AppendCurrentScreen();
            lastScreenNs_ = nowNs == UINT64_MAX ? 0 : nowNs;
        }
    }

    void Flush() {
        while (InUse() && sent_ < out_.size()) {
            ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                Detach();
                return;
            }
            sent_ += static_cast<size_t>(n);
        }
    }

    void Receive(uint64_t nowNs) {
        for (;;) {
            uint8_t bytes[512];
            ssize_t n = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                Detach();  // the console went away
                return;
            }
            reader_.Feed(bytes, static_cast<size_t>(n));
            MessageType type;
            std::string payload;
            for (;;) {
                MessageReader::Result result = reader_.Next(type, payload);
                if (result == MessageReader::Result::NeedMore) break;
                if (result == MessageReader::Result::Malformed || type != MessageType::Keys || payload.empty()) {
                    Detach();
                    return;
                }
                TakeKeys(payload, nowNs);
            }
        }
    }

    void TakeKeys(const std::string& keys, uint64_t nowNs) {
        Export& e = E();
        if (e.typist && e.typist != this) {
            stateSent_ = -1;  // told again, so the sysop sees why nothing happens
            return;
        }
        e.typist = this;
        e.typistLastKeyNs = nowNs;
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto key = static_cast<uint8_t>(keys[i]);
            if (key != 0) {
                keyboard::PushKey(key);
            } else if (i + 1 < keys.size()) {
                keyboard::PushExtendedKey(static_cast<uint8_t>(keys[++i]));
            }
        }
    }

    int fd_ = -1;
    std::string out_;       // messages for the console; out_[0, sent_) already went
    size_t sent_ = 0;
    MessageReader reader_{consolelink::kMaxKeysPayload};
    int stateSent_ = -1;    // the KeyboardState last sent, -1 for none
    bool bellPending_ = false;
    bool screenSent_ = false;
    uint64_t screenGeneration_ = 0;
    uint64_t lastScreenNs_ = 0;
    bool readable_ = false;  // the socket was found readable and not read since
};

ConsoleClient clients[kMaxConsoles];

// A console that is not taken hears why before its socket closes.
void Refuse(int fd, const char* why) {
    std::string message;
    consolelink::AppendMessage(message, MessageType::Refused, why, std::strlen(why));
    ssize_t ignored = send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(fd);
}

bool PeerIsOwner(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

class ConsoleListener final : public Pollable {
public:
    void Service(uint64_t nowNs) override {
        Export& e = E();
        // A silent typist lets the keyboard go; the watchers are told it is free.
        if (e.typist && nowNs - e.typistLastKeyNs >= kTypistIdleNs) e.typist = nullptr;
        if (!calling_) return;
        calling_ = false;
        while (e.listenFd >= 0) {
            int fd = accept4(e.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;  // EAGAIN, or a console that left before it was taken
            ConsoleClient* free = nullptr;
            for (ConsoleClient& c : clients)
                if (!c.InUse()) {
                    free = &c;
                    break;
                }
            if (!PeerIsOwner(fd)) {
                Refuse(fd, "this console belongs to the user the door runs as");
            } else if (!free) {
                Refuse(fd, "the node has as many consoles as it takes (8)");
            } else {
                int size = kSendBufferBytes;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                free->Attach(fd);
            }
        }
    }
    int WakeFd() override { return E().listenFd; }
    void DescriptorReady(short revents) override {
        if (revents & (POLLIN | POLLHUP | POLLERR)) calling_ = true;
    }

private:
    bool calling_ = false;  // the socket was found readable (a console calls) and not accepted from since
};

ConsoleListener listener;

// A socket at `path` that a program still answers on.
bool SomeoneListens(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return live;
}

}  // namespace

bool StartConsoleExport(const std::string& path, std::string& problem) {
    FinishConsoleExport();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        problem = "the console's socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
                  " bytes long";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            problem = path + " is there and is not a socket; it is left alone";
            return false;
        }
        if (SomeoneListens(address)) {
            problem = "another program offers a console on " + path;
            return false;
        }
        unlink(path.c_str());  // left behind by a door that did not end in order
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Owner only (0600) from the moment the name exists.
    mode_t saved = umask(0177);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bindError = errno;
    umask(saved);
    if (bound != 0) {
        problem = "cannot make " + path + ": " + std::strerror(bindError);
        close(fd);
        return false;
    }
    if (lstat(path.c_str(), &st) != 0 || listen(fd, kListenBacklog) != 0) {
        problem = "cannot offer " + path + ": " + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return false;
    }
    Export& e = E();
    e.path = path;
    e.inode = st.st_ino;
    e.listenFd = fd;
    e.typist = nullptr;
    AddPollable(&listener);
    return true;
}

void FinishConsoleExport() {
    Export& e = E();
    for (ConsoleClient& c : clients) c.Finish();
    if (e.listenFd < 0) return;
    RemovePollable(&listener);
    CloseQuietly(e.listenFd);
    struct stat st {};
    if (lstat(e.path.c_str(), &st) == 0 && st.st_ino == e.inode) unlink(e.path.c_str());
    e.path.clear();
    e.typist = nullptr;
}

void ConsoleExportBell() {
    for (ConsoleClient& c : clients)
        if (c.InUse()) c.Ring();
}

int ConsoleExportClients() {
    int count = 0;
    for (const ConsoleClient& c : clients) count += c.InUse() ? 1 : 0;
    return count;
}

}  // namespace hostpc
