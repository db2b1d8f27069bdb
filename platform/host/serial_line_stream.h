// A COM port line over a byte stream: a TCP connection, a handed-over
// socket or terminal, a pty master; optionally telnet on top. The kinds
// differ only in how the stream is opened and given back
// (serial_line_socket.cpp, serial_line_descriptor.cpp, serial_line_pty.cpp).
//
// What the UART sends is queued and written by the write schedule; the
// caller's bytes are read when the descriptor is ready and the line can take
// them. A caller that stops reading is stopped being read at a high-water
// mark and dropped when its output stays blocked (serial_line_schedule.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/serial_line.h"
#include "platform/host/serial_line_schedule.h"
#include "platform/host/serial_line_telnet.h"

namespace hostpc::serial {

class StreamLine : public LineTransport, private TelnetCodec::Peer {
public:
    struct Options {
        int fd = -1;
        bool ownsFd = true;        // closed when the line ends (not for fd:N)
        bool isSocket = false;     // shutdown() on hang-up, send/recv without touching flags
        bool telnet = false;
        bool telnetServer = true;  // we answered (listen) rather than called
        std::string name;          // "COM1", for messages
    };

    explicit StreamLine(const Options& options);
    ~StreamLine() override;

    void Service(ComPort& port, uint64_t nowNs) override;
    void Transmit(uint8_t byte, uint64_t atNs, bool afterSilence) override;
    uint64_t NextDeadlineNs() override;
    uint64_t NextWriteNs(bool afterSilence) override;
    void ModemOutputsChanged(ComPort& port, uint8_t pins) override;
    void BreakChanged(bool on) override;
    int WakeFd() override;
    bool WakeOnReadable() override;
    bool WakeOnWritable() override;
    void DescriptorReady(short revents) override;
    // The program ends: what is still buffered goes out (bounded), the
    // descriptor is given back as it was found.
    void FinishLine() override;

protected:
    int Fd() const { return o_.fd; }
    // Before the line's own descriptor is closed at the end (a pty gives its
    // caller time to read what is still in it).
    virtual void BeforeFinishClose() {}
    // Puts back what the line changed on a descriptor it does not own.
    virtual void RestoreDescriptor() {}

private:
    // TelnetCodec::Peer.
    void TelnetData(uint8_t byte) override;
    void TelnetBreak() override;
    void TelnetSend(const char* bytes, size_t size) override;

    // Whether the caller's bytes are to be read now: the line has room for
    // them and the caller is taking what it is sent.
    bool CanRead() const;
    // A caller whose output has stopped moving for too long, or piled up.
    bool OutputStalled(uint64_t nowNs) const;
    // Notes the real time at which output began to wait.
    void NoteWaiting();
    void Read(ComPort& port);
    void Flush(uint64_t nowNs);
    // The line ends: nothing more is queued or written, the descriptor is
    // put back as found and, with `closeFd`, closed.
    void EndLine(bool closeFd);
    // The caller went away: carrier off. Our own descriptors are closed;
    // a handed-over one is left to its owner.
    void Disconnect(ComPort& port);
    // DTR dropped: the modem hangs up, whoever owns the descriptor.
    void Hangup(ComPort& port);

    Options o_;
    bool connected_;
    bool announced_ = false;
    bool readable_ = false;  // the descriptor was found readable and not read since
    uint8_t lastPins_ = 0;
    ComPort* port_ = nullptr;  // the port served, once it has been
    WriteSchedule schedule_;
    OutputQueue queue_;
    uint64_t waitingSinceNs_ = UINT64_MAX;  // the schedule's, when last looked at
    uint64_t waitingSinceRealNs_ = 0;       // the same moment in real time
    std::unique_ptr<TelnetCodec> telnet_;
    ComPort* receiving_ = nullptr;
    bool transmitting_ = false;  // inside Transmit: the telnet layer's send is the byte's
};

}  // namespace hostpc::serial
