// A UART on the virtual PC's bus with a test at the far end of its line
// instead of a caller: for tests of the serial driver and the door kit.
//
// The port maps the UART at `base`, wires its IRQ to the 8259s (attaching the
// pair if needed) and joins the machine's pollables, so the driver sees the
// hardware move as time passes. With the virtual clock
// (hostpc::UseVirtualClock, the test machine's default) everything is
// deterministic: paced frames take exactly one character time.
//
//   hostpc::test::ResetMachine();
//   hostpc::test::UartTestPort com1(0x3F8, 4);
//   ... the driver opens COM1, sends "Hi" ...
//   EXPECT_EQ(com1.TransmittedText(), "Hi");
//   com1.Send("y");            // the caller types
//   com1.Hangup();             // carrier drops
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/uart_model.h"

namespace hostpc::serial {
class ComPort;
}

namespace hostpc::test {

struct TransmittedByte {
    uint8_t value;
    uint64_t atNs;  // when its last stop bit was sent (hostpc::NowNs time)
};

struct UartTestOptions {
    UartVariant variant = UartVariant::k16550A;
    LinePacing pacing = LinePacing::kPaced;
    bool connected = true;  // DCD, DSR and CTS on from the start
    // The modem control register as the BBS left it (DTR, RTS, OUT2).
    uint8_t modemControl = uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2;
    // The virtual PC's FOSSIL serves the UART as this port (0 = COM1), or
    // -1 for none; with `onBus` false only the FOSSIL reaches it.
    int8_t fossilPort = -1;
    bool onBus = true;
};

class UartTestPort {
public:
    // Standard places: COM1 0x3F8/4, COM2 0x2F8/3, COM3 0x3E8/4, COM4 0x2E8/3.
    UartTestPort(uint16_t base, uint8_t irq, const UartTestOptions& options = {});
    ~UartTestPort();  // unmaps the UART (the address then reads FFh)
    UartTestPort(const UartTestPort&) = delete;
    UartTestPort& operator=(const UartTestPort&) = delete;

    // ---- The caller sends.
    // Bytes enter the receiver one per character time (paced) or as fast as
    // the receiver takes them (unpaced); with paced bytes a slow reader sees
    // overruns, as on a real line.
    void Send(std::string_view bytes);
    size_t SendPending() const;  // sent but not yet in the receiver
    // One frame completes in the receiver now, with frame_error bits
    // (kParity, kFraming); no room gives an overrun.
    void ReceiveFrame(uint8_t byte, uint8_t errors = frame_error::kNone);
    // A break: a 00h frame with the break and framing bits.
    void ReceiveBreak();

    // ---- The caller's modem lines (what the UART sees on its inputs).
    void SetCts(bool on);
    void SetDsr(bool on);
    void SetDcd(bool on);
    void SetRi(bool on);
    void Hangup();   // DCD, DSR and CTS off
    void Answer();   // DCD, DSR and CTS on

    // ---- What the door sent.
    const std::vector<TransmittedByte>& Transmitted() const;
    std::string TransmittedText() const;
    void ClearTransmitted();

    // ---- The UART's output pins.
    bool Dtr() const;
    bool Rts() const;
    bool Out1() const;
    bool Out2() const;
    bool BreakOn() const;
    bool IrqLevel() const;      // the IRQ as it reaches the 8259 (gated by OUT2)
    uint32_t DtrDrops() const;  // falling edges of DTR seen (a modem hangs up on each)
    uint32_t Breaks() const;    // breaks sent (rising edges)

    // The register-level model, for inspection.
    UartModel& Model();
    serial::ComPort& Port();

private:
    class Recorder;
    std::unique_ptr<serial::ComPort> port_;
    Recorder* recorder_;  // owned by port_
};

}  // namespace hostpc::test
