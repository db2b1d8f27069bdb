// A caller's telnet connection as a byte line: negotiation (binary both ways,
// the server echoes, suppress go-ahead, terminal type), IAC escaping, the end
// of line a telnet client sends for Enter (CR LF or CR NUL) taken as the CR a
// serial caller sends, and the optional CP437-to-UTF-8 translation for
// callers on modern terminals. No I/O of its own: bytes come in through
// Receive and leave through the output string.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libtelnet.h>

#include <string>

#include "platform/host/cp437.h"

namespace tqnode {

// Which code page the caller's terminal shows.
enum class Charset {
    Auto,   // decided by the terminal type the caller reports: CP437 unless it names a UTF-8 terminal
    Cp437,  // bytes go as the door sends them (BBS terminals)
    Utf8,   // CP437 translated to UTF-8 going out, UTF-8 back to CP437 coming in
};

bool ParseCharset(const std::string& text, Charset& charset);

// Whether a terminal type a telnet client reports shows UTF-8 (xterm, vt100,
// linux, screen, tmux...) rather than CP437 (syncterm, ansi-bbs, pcansi...).
bool TerminalWantsUtf8(const std::string& terminalType);

class TelnetLine {
public:
    explicit TelnetLine(Charset charset);
    ~TelnetLine();
    TelnetLine(const TelnetLine&) = delete;
    TelnetLine& operator=(const TelnetLine&) = delete;

    // Sends the server's opening negotiation.
    void Start();

    // Bytes read from the socket. What the caller typed is appended to
    // `typed` as CP437 bytes. False after a protocol error the connection
    // cannot recover from.
    bool Receive(const uint8_t* bytes, size_t count, std::string& typed);

    // CP437 bytes for the caller (the door's output, the BBS's own texts).
    void Send(const std::string& cp437);

    // Telnet-encoded bytes waiting for the socket; the owner writes them and
    // erases what went.
    std::string& Output() { return output_; }
    const std::string& Output() const { return output_; }

    // From here on the translation stays as it is, whatever terminal type
    // the caller reports later (called when the door starts).
    void LockCharset() { charset_ = utf8_ ? Charset::Utf8 : Charset::Cp437; }

    // The caller agreed to tell its terminal type and has not told it yet.
    bool AwaitingTerminalType() const { return ttypeAsked_ && terminalType_.empty(); }

    bool Utf8() const { return utf8_; }
    const std::string& TerminalType() const { return terminalType_; }

private:
    static void Handler(telnet_t* telnet, telnet_event_t* event, void* user);
    void OnData(const char* buffer, size_t size);

    telnet_t* telnet_ = nullptr;
    Charset charset_;
    bool utf8_ = false;
    bool afterCr_ = false;  // the last byte typed was CR: a following LF or NUL is part of it
    bool failed_ = false;
    bool ttypeAsked_ = false;
    std::string terminalType_;
    std::string* typed_ = nullptr;  // where OnData puts bytes during Receive
    hostpc::Utf8Decoder decoder_;
    std::string output_;
};

}  // namespace tqnode
