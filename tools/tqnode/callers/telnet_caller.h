// A caller on a telnet connection: the socket, and the telnet line that
// speaks the protocol on it.
#pragma once

#include "tools/tqnode/net/caller_connection.h"
#include "tools/tqnode/callers/telnet_line.h"

namespace tqnode {

class TelnetCaller : public CallerConnection {
public:
    // Takes `fd`, a connected non-blocking socket.
    TelnetCaller(int fd, TerminalSetting terminal) : fd_(fd), line_(terminal) {}
    ~TelnetCaller() override { Close(); }

    int Fd() const override { return fd_; }
    void Start() override { line_.Start(); }
    ReadResult Read(std::string& typed) override;
    void Send(const std::string& cp437) override { line_.Send(cp437); }
    size_t PendingOutput() const override { return line_.Output().size(); }
    bool Flush() override;
    void Close() override;
    bool AwaitingTerminalType() const override { return line_.AwaitingTerminalType(); }
    bool ProfileSettled() const override { return line_.ProfileSettled(); }
    void LockProfile() override { line_.LockProfile(); }

private:
    int fd_;
    TelnetLine line_;
};

}  // namespace tqnode
