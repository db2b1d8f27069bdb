// The ways a host hands a native door its caller, behind one interface: an
// inherited socket, with or without the host's telnet session on it
// (descriptor_line.cpp), the door's standard input and output
// (stdio_line.cpp), a serial device (device_line.cpp). A local caller, at
// the sysop's console, has no line. Whatever a way changes to bridge the
// caller (non-blocking descriptors, a terminal's raw mode) it gives back as
// it found it, so the host goes on talking to its caller after the door.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tqnode {

// --line, or what the drop file says.
struct LineChoice {
    enum class Kind { Local, Descriptor, Stdio, Device };
    Kind kind = Kind::Local;
    int fd = -1;          // Descriptor
    bool telnet = false;  // Descriptor, Stdio: the host's telnet session is on it
    std::string device;   // Device: its path
};

// local, stdio[,telnet], fd:N[,telnet], device:PATH. False with `problem`
// ("takes local, stdio, fd:N or device:PATH").
bool ParseLineChoice(const std::string& text, LineChoice& choice, std::string& problem);
// "the socket 5 (telnet)", "standard input and output", "/dev/ttyS0", "the sysop's console".
std::string DescribeLine(const LineChoice& choice);

// The line as the Linux door's virtual PC can take it itself, when nothing
// needs to stand between (a BBS terminal's bytes as they are): a descriptor
// it inherits (fd:N) or a device it opens.
struct DirectLine {
    int fd = -1;          // handed to the door as its line's descriptor
    std::string device;   // or the device the door opens
    bool telnet = false;
};

class HandedOverLine {
public:
    virtual ~HandedOverLine() = default;

    // Made ready to be bridged: non-blocking; a terminal raw. False with the
    // reason when the line cannot be used.
    virtual bool Take(std::string& error) = 0;
    // Everything as it was found (called once the bridge is done).
    virtual void GiveBack() = 0;

    virtual int InFd() const = 0;   // the caller's bytes come from here
    virtual int OutFd() const = 0;  // and the door's go here
    virtual bool Telnet() const = 0;

    // The caller has gone though the descriptors still stand (a serial
    // line's carrier has dropped). Asked now and then while bridging.
    virtual bool CarrierLost() { return false; }

    // The line for the door's own machine; nothing for a way it cannot take.
    virtual std::optional<DirectLine> Direct() const { return std::nullopt; }
};

// The line for a choice other than Local; nothing, with the reason, for one
// that cannot be (a descriptor that is not open). `baud`: the rate a serial
// device is set to while bridged.
std::unique_ptr<HandedOverLine> MakeHandedOverLine(const LineChoice& choice, int baud, std::string& error);

std::unique_ptr<HandedOverLine> MakeDescriptorLine(int fd, bool telnet, std::string& error);
std::unique_ptr<HandedOverLine> MakeStdioLine(bool telnet);
std::unique_ptr<HandedOverLine> MakeDeviceLine(const std::string& path, int baud, std::string& error);

}  // namespace tqnode
