// The caller's line as bytes both ways, whatever it speaks: telnet
// (telnet_line.h) or nothing at all (raw_line.h). Typed text comes out as
// code page 437 bytes, the door's bytes go in as the caller's terminal
// profile needs them; what waits for the wire is in Output(). No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/tqnode/callers/terminal_profile.h"

namespace tqnode {

class CallerLine {
public:
    virtual ~CallerLine() = default;

    // Bytes read from the caller; what it typed is appended to `typed`.
    // False after a protocol error the line cannot recover from.
    virtual bool Receive(const uint8_t* bytes, size_t count, std::string& typed) = 0;

    // CP437 bytes for the caller.
    virtual void Send(const std::string& cp437) = 0;

    // Bytes waiting for the wire; the owner writes them and erases what went.
    virtual std::string& Output() = 0;

    // A caller another BBS hands over, its session already set up: with
    // --terminal auto its terminal is asked what it is (a plain request for
    // the terminal type on telnet, the probe of terminal_probe.h), and no
    // option is negotiated anew.
    virtual void StartHandedOver() = 0;

    // An answer about the caller's terminal is still to come.
    virtual bool AwaitingTerminalType() const = 0;

    // From here on the profile stays as it is (the door starts).
    virtual void LockProfile() = 0;

    virtual const Profile& Chosen() const = 0;
};

}  // namespace tqnode
