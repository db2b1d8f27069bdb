// A caller in a web browser: the page's terminal on a WebSocket (path
// /line), binary frames carrying the line both ways. What the browser shows
// is an xterm, so the door's bytes always go through the xterm profile in
// UTF-8. The WebSocket protocol is Boost.Beast's, run over buffers of this
// connection so that the socket stays in the server's poll loop like a
// telnet caller's: Read takes what the socket has, Flush writes what waits.
#pragma once

#include <memory>
#include <string>

#include "tools/tqnode/callers/web_wire.h"
#include "tools/tqnode/net/caller_connection.h"

namespace tqnode {

class WebSocketSession;  // Beast's stream and its buffers (web_caller.cpp)

class WebCaller : public CallerConnection {
public:
    // Takes `wire`, the connection on which the browser has asked for the
    // WebSocket (`request`: the raw HTTP request, complete, and `early`:
    // bytes that came after it). The handshake's answer is the first thing
    // queued.
    WebCaller(std::unique_ptr<WebWire> wire, const std::string& request, const std::string& early);
    ~WebCaller() override;

    int Fd() const override { return wire_->Fd(); }
    void Start() override {}
    ReadResult Read(std::string& typed) override;
    void Send(const std::string& cp437) override;
    size_t PendingOutput() const override;
    bool WantsWrite() const override { return PendingOutput() > 0 || wire_->ReadWaitsForWrite(); }
    bool HasBufferedInput() const override { return wire_->Buffered(); }
    bool Flush() override;
    void Close() override;
    void LockProfile() override;

    // False when the handshake was refused; the socket should then be closed
    // once the refusal is written.
    bool Accepted() const;

private:
    std::unique_ptr<WebWire> wire_;
    std::unique_ptr<WebSocketSession> session_;
};

}  // namespace tqnode
