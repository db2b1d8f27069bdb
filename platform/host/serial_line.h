// The virtual PC's COM ports: a UART model at the standard address and IRQ of
// COM1..COM4, wired to the 8259s, with the caller's line behind it.
//
// Settings (the host process's environment; docs/hostpc.md):
//   HOSTPC_COM1..HOSTPC_COM4   the line of each port (unset or "none": no UART there)
//       listen:ADDR:PORT[,telnet]   wait for one TCP caller before the program runs
//       connect:HOST:PORT[,telnet]  call out over TCP
//       fd:N                        an already connected socket or terminal
//       pty                         a new pseudo-terminal; waits until it is opened
//       /dev/...                    a real serial device, with its modem lines
//       none
//   HOSTPC_UART         8250, 16450, 16550 or 16550A (default)
//   HOSTPC_LINE_PACING  on (default): bytes take their character time on the
//                       line; off: they move as fast as the program takes them
//   HOSTPC_LINE_STALL   seconds (default 60) a caller may take none of what
//                       it is sent before the line drops
//
// DCD, DSR and CTS are on while the caller is connected. Dropping DTR hangs the
// caller up as a modem would; a handed-over descriptor (fd:N) is never closed
// otherwise, so it stays open for the BBS after the program ends.
//
// Each kind of line is a LineTransport in a file of its own
// (serial_line_backends.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/machine.h"
#include "platform/host/uart_model.h"

namespace hostpc::serial {

struct ComPlace {
    uint16_t base;
    uint8_t irq;
};
// COM1..COM4 at index 0..3.
constexpr ComPlace kComPlaces[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

enum class LineKind : uint8_t { kNone, kListen, kConnect, kDescriptor, kPty, kDevice };

struct LineSpec {
    LineKind kind = LineKind::kNone;
    std::string host;  // listen/connect: address (IPv6 may be in brackets)
    std::string port;  // listen/connect: port number (listen: 0 = any free port)
    std::string path;  // device path
    int fd = -1;       // fd:N
    bool telnet = false;
};
// Parses one HOSTPC_COMn value. False with a message for a malformed one.
bool ParseLineSpec(std::string_view text, LineSpec& spec, std::string& error);
bool ParseUartVariant(std::string_view text, UartVariant& variant);

class ComPort;

// A driver resident in the machine that works a port's UART itself, from the
// host (the FOSSIL service, platform/host/fossil_service.h): served after
// every service of the port, so it sees each frame the line brings and each
// one the UART finishes at its own time.
class ResidentDriver {
public:
    virtual ~ResidentDriver() = default;
    virtual void Serve(uint64_t nowNs) = 0;
};

// The far side of a COM port: moves bytes between the caller and the line.
class LineTransport {
public:
    virtual ~LineTransport() = default;
    // Takes what the caller sent (port.LineArrived) and the modem input
    // lines (port.SetModemInputs), and writes out what the UART sent.
    // Called at the transport's deadline, when its descriptor was ready, and
    // whenever the port is served for other reasons.
    virtual void Service(ComPort& port, uint64_t nowNs) = 0;
    // A frame left the UART at `atNs`. `afterSilence`: the line had been
    // idle for a character time or more before it (a lone byte, an echo)
    // rather than the frame following others back to back.
    virtual void Transmit(uint8_t byte, uint64_t atNs, bool afterSilence) = 0;
    // The UART's modem control pins (uart_mcr bits) and break changed.
    virtual void ModemOutputsChanged(ComPort& port, uint8_t pins) = 0;
    virtual void BreakChanged(bool on) { (void)on; }
    // Rate and format programmed into the UART (a real device follows them).
    virtual void LineSettingsChanged(uint32_t baud, uint8_t lineControl) { (void)baud; (void)lineControl; }
    virtual int WakeFd() { return -1; }
    // Whether the descriptor is to be watched for the caller's bytes now.
    virtual bool WakeOnReadable() { return true; }
    virtual bool WakeOnWritable() { return false; }
    // The machine found the descriptor ready (poll's revents).
    virtual void DescriptorReady(short revents) { (void)revents; }
    // When the transport next has something to do (buffered output to write).
    virtual uint64_t NextDeadlineNs() { return UINT64_MAX; }
    // Of those, the next the machine must be awake for (Pollable::NextWakeNs).
    virtual uint64_t NextWakeNs() { return NextDeadlineNs(); }
    // When a byte the UART sent now would be written to the descriptor (a
    // line that batches its writes names its next write; 0: at once);
    // `afterSilence` as for Transmit. The machine wakes for the UART's frames
    // only as far as that makes them leave sooner.
    virtual uint64_t NextWriteNs(bool afterSilence) {
        (void)afterSilence;
        return 0;
    }
    // The program ends: buffered output leaves (time bounded), descriptors
    // are given back as found (a handed-over one stays open).
    virtual void FinishLine() {}
};

// Opens the transport of a line; for listen, waits for the caller. Nullptr
// with a message when it cannot be had. `comNumber` 1..4 names the port in
// the messages printed on stderr.
std::unique_ptr<LineTransport> OpenTransport(const LineSpec& spec, uint8_t comNumber, std::string& error);

// Called with the port a listening line has bound to, before it waits for the
// caller (tests connect from here). Nullptr: nobody is told.
using ListenObserver = void (*)(uint16_t port, void* context);
void SetListenObserver(ListenObserver observer, void* context);

// One COM port: the UART on the bus and its line.
class ComPort : public IoDevice, public Pollable, public UartOutputs {
public:
    ComPort(uint16_t base, uint8_t irq, UartVariant variant, LinePacing pacing,
            std::unique_ptr<LineTransport> transport);
    ~ComPort() override;
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // Maps the ports (unless `onBus` is false: a UART only a resident driver
    // reaches, the ports reading FFh), joins the pollables.
    void Attach(bool onBus = true);
    void Detach();
    // The program ends: frames still in the UART go out, then the line finishes.
    void Finish();

    // The caller's side, for transports.
    // Bytes that arrived from the caller; they enter the receiver at line
    // speed (paced) or as fast as the receiver takes them (unpaced).
    void LineArrived(uint8_t byte, uint8_t errors = frame_error::kNone);
    size_t LinePending() const { return lineInput_.size(); }
    // DCD/DSR/CTS/RI pins as uart_msr bits.
    void SetModemInputs(uint8_t lines);
    uint8_t ModemInputs() const { return model_.State().modemInputs; }

    UartModel& Model() { return model_; }
    // The resident driver working this UART, or nullptr.
    void SetResidentDriver(ResidentDriver* driver);
    LineTransport* Transport() { return transport_.get(); }
    uint16_t Base() const { return base_; }
    uint8_t Irq() const { return irq_; }
    LinePacing Pacing() const { return pacing_; }

    // IoDevice.
    uint8_t In(uint16_t port) override;
    void Out(uint16_t port, uint8_t value) override;
    // Pollable.
    void Service(uint64_t nowNs) override;
    uint64_t NextDeadlineNs() override;
    uint64_t NextWakeNs() override;
    int WakeFd() override;
    bool WakeOnReadable() override;
    bool WakeOnWritable() override;
    void DescriptorReady(short revents) override;
    // UartOutputs.
    void IrqChanged(bool level) override;
    void Transmitted(uint8_t byte, uint64_t atNs) override;
    void ModemOutputsChanged(uint8_t pins) override;
    void BreakChanged(bool on) override;

private:
    void FeedReceiver(uint64_t nowNs);
    // Whether the frame that ends at `frameEndNs` began on an idle line.
    bool StartedAfterSilence(uint64_t frameEndNs) const;
    void ReportLineSettings();

    uint16_t base_;
    uint8_t irq_;
    LinePacing pacing_;
    UartModel model_;
    std::unique_ptr<LineTransport> transport_;
    std::deque<UartFifoEntry> lineInput_;  // sent by the caller, not yet received
    uint64_t lineFreeNs_ = 0;              // the last received frame ended here
    uint64_t nextFrameNs_ = 0;             // the next frame on the line completes here
    uint64_t lastSentNs_ = 0;              // the last frame the UART sent ended here
    uint32_t reportedBaud_ = 0;
    uint8_t reportedLineControl_ = 0xFF;
    bool attached_ = false;
    bool onBus_ = false;
    bool irqHigh_ = false;  // this port drives its IRQ line high
    ResidentDriver* resident_ = nullptr;
    bool residentDue_ = false;  // the caller's side changed: the resident driver looks now
};

// Builds COM1..COM4 from the settings above and attaches them (and the 8259s).
// False, with a message on stderr, when a setting is malformed or a line
// cannot be opened; the ports that could be set up stay attached.
bool AttachComPortsFromSettings();
// Attaches one port (1..4) with the given line, replacing any there.
bool AttachComPort(uint8_t comNumber, const LineSpec& spec, UartVariant variant, LinePacing pacing,
                   std::string& error, bool onBus = true);
// Detaches and frees every COM port (handed-over descriptors stay open).
void DetachComPorts();
// The port attached as COM n (1..4), or nullptr.
ComPort* GetComPort(uint8_t comNumber);

}  // namespace hostpc::serial
