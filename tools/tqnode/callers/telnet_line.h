// A caller's telnet connection as a byte line: negotiation (binary both ways,
// the server echoes, suppress go-ahead, terminal type), IAC escaping, the end
// of line a telnet client sends for Enter (CR LF or CR NUL) taken as the CR a
// serial caller sends, and the terminal profile the reported terminal type
// chooses (terminal_profile.h); where the caller tells no type, or one that
// names neither kind of terminal, the probe of terminal_probe.h asks the
// terminal itself. No I/O of its own: bytes come in through Receive and
// leave through the output string.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libtelnet.h>

#include <string>

#include "tools/tqnode/callers/caller_line.h"
#include "tools/tqnode/callers/terminal_probe.h"

namespace tqnode {

class TelnetLine : public CallerLine {
public:
    explicit TelnetLine(TerminalSetting setting);
    ~TelnetLine() override;
    TelnetLine(const TelnetLine&) = delete;
    TelnetLine& operator=(const TelnetLine&) = delete;

    // Sends the server's opening negotiation.
    void Start();
    // For a caller whose telnet session another BBS set up and handed over:
    // the options it agreed stay as they are and nothing is negotiated; the
    // terminal type it agreed to tell is asked for with a plain request, and
    // the probe goes with it, for a client that was never asked (--terminal
    // auto only).
    void StartHandedOver() override;

    // Bytes read from the socket. What the caller typed is appended to
    // `typed` as CP437 bytes. False after a protocol error the connection
    // cannot recover from.
    bool Receive(const uint8_t* bytes, size_t count, std::string& typed) override;

    // CP437 bytes for the caller (the door's output, the BBS's own texts).
    void Send(const std::string& cp437) override;

    // IAC NOP: nothing for the caller to see.
    void SendNoOperation() { telnet_iac(telnet_, TELNET_NOP); }

    // Telnet-encoded bytes waiting for the socket; the owner writes them and
    // erases what went.
    std::string& Output() override { return output_; }
    const std::string& Output() const { return output_; }

    // From here on the profile stays as it is, whatever terminal type the
    // caller reports later (called when the door starts).
    void LockProfile() override {
        locked_ = true;
        profile_.ForDoor();
    }

    // Something more is to come about the caller's terminal: the type it
    // agreed to tell, or the answer to the probe, while neither has decided
    // the profile.
    bool AwaitingTerminalType() const override;
    // The caller said it will tell none.
    bool TerminalTypeRefused() const { return ttypeRefused_; }
    // The profile is chosen for good: the sysop's setting leaves nothing to
    // the terminal type, or the caller has told it (or said it will not).
    bool ProfileSettled() const {
        return locked_ || setting_.terminal != TerminalKind::Auto || !terminalType_.empty() || ttypeRefused_;
    }

    bool Utf8() const { return profile_.Chosen().charset == Charset::Utf8; }
    const Profile& Chosen() const override { return profile_.Chosen(); }
    const std::string& TerminalType() const { return terminalType_; }
    // What the probe found, once the terminal answered it.
    const std::optional<Profile>& Probed() const { return probe_.Found(); }

private:
    static void Handler(telnet_t* telnet, telnet_event_t* event, void* user);
    void OnData(const char* buffer, size_t size);
    void Probe();
    void ChooseAgain();
    void WatchForRefusal(const uint8_t* bytes, size_t count);

    telnet_t* telnet_ = nullptr;
    TerminalSetting setting_;
    TerminalProfile profile_;
    bool locked_ = false;
    bool afterCr_ = false;  // the last byte typed was CR: a following LF or NUL is part of it
    bool failed_ = false;
    bool ttypeAsked_ = false;
    bool ttypeRefused_ = false;
    bool takingOver_ = false;  // the host's agreement is being taken as ours: nothing goes out
    enum class Scan : uint8_t { kData, kIac, kWont };
    Scan scan_ = Scan::kData;  // WatchForRefusal's place in the bytes
    TerminalProbe probe_;
    std::string terminalType_;
    std::string* typed_ = nullptr;  // where OnData puts bytes during Receive
    std::string output_;
};

}  // namespace tqnode
