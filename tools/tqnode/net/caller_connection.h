// A caller's connection as the server sees it, whatever the wire speaks
// (telnet today): text typed by the caller comes out of Read as code page
// 437 bytes, text for the caller goes into Send as code page 437 bytes and
// waits in the connection until Flush has written it. The server polls Fd()
// and decides when to read and write; the connection counts what waits, so
// the server can hold back a peer that does not read.
#pragma once

#include <cstddef>
#include <string>

namespace tqnode {

class CallerConnection {
public:
    virtual ~CallerConnection() = default;

    // The socket to poll; -1 once closed.
    virtual int Fd() const = 0;

    // The server's opening words on the wire (negotiation), before any text.
    virtual void Start() = 0;

    enum class ReadResult {
        Nothing,  // no bytes yet (or only protocol)
        Data,     // bytes arrived; what they typed (if anything) is in `typed`
        Ended,    // the caller sends no more but may still receive (a half-close);
                  // not to be read again. A caller who has really gone shows as
                  // an error on the socket soon after: the connection sees to it.
        Gone,     // the caller hung up or broke the protocol
    };
    // Reads what has arrived and appends the caller's typing to `typed`.
    virtual ReadResult Read(std::string& typed) = 0;

    // Queues text for the caller.
    virtual void Send(const std::string& cp437) = 0;

    // Bytes queued for the caller and not yet written (in the wire's form).
    virtual size_t PendingOutput() const = 0;

    // Whether the socket's room to write is worth waiting for: output waits
    // for it (a wire whose output also waits for the peer's word, as SSH's
    // window does, says no while it waits for that).
    virtual bool WantsWrite() const { return PendingOutput() > 0; }

    // Writes what it can of the queued bytes. False when the caller has gone.
    virtual bool Flush() = 0;

    // Ends the connection; queued bytes are dropped.
    virtual void Close() = 0;

    // Typing (or protocol) may wait inside the connection that the socket
    // will not signal again: the server reads it when it would read the
    // socket. A wire that reads the socket while it writes says so here.
    virtual bool HasBufferedInput() const { return false; }

    // The caller said it would name its terminal and has not yet.
    virtual bool AwaitingTerminalType() const { return false; }
    // The terminal profile is known: the caller has named its terminal or
    // said it will not, or nothing it could say would change the profile.
    // Until then a text whose look depends on it (code page 437 graphics, a
    // clear) had better wait a moment.
    virtual bool ProfileSettled() const { return true; }

    // From here on the terminal profile stays as it is (the door starts);
    // typed characters outside code page 437 come as '?' from now on, no
    // longer as kOutsideCodePage (terminal_profile.h).
    virtual void LockProfile() {}
};

// Writes what it can of `out` to the socket `fd` and erases what went:
// true when the rest must wait for the socket, false when the caller has
// gone. What every connection's Flush does with its queued bytes.
bool SendQueued(int fd, std::string& out);

}  // namespace tqnode
