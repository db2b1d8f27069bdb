// The port record and the UART state saved at open.
//
// One ComPort per open port, allocated by PortOpen and released by
// PortClose. The interrupt handler shares the record with the foreground:
// it alone moves inHead and outTail (the latter through the sender) and
// ORs into lsrShadow and msrShadow; the foreground alone moves inTail and,
// with interrupts disabled, outHead.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "serial/port.h"

// The UART as found at open.
struct UartState {
    uint8_t ier;               // interrupt enable register
    uint8_t mcr;               // modem control register
    uint8_t lcr;               // line control register
    uint8_t divisorLow;        // divisor latch low byte
    uint8_t divisorHigh;       // divisor latch high byte
    uint8_t fifoState;         // interrupt identification value, taken only on a 16550A
    pc::VectorAddress vector;  // interrupt vector found for the base address
};

using PortCloseProc = void (*)(ComPort*& port);
using PortErrorProc = void (*)(void* errorData, uint16_t& code);
using PortAbortCheck = bool (*)();

// options bits.
namespace port_option {
constexpr uint16_t kReserved1 = 0x0001;  // set after open; no effect
constexpr uint16_t kReserved2 = 0x0002;
constexpr uint16_t kReserved4 = 0x0004;
constexpr uint16_t kRestoreUartOnClose = 0x0010;  // PortClose restores the whole savedUart
constexpr uint16_t kDropLinesOnClose = 0x0020;    // PortClose writes 0 to the modem control register
constexpr uint16_t kRaiseLinesOnOpen = 0x0040;    // PortOpenLine raises DTR and RTS
constexpr uint16_t kSecondController = 0x1000;    // the IRQ is on the second 8259
constexpr uint16_t kAfterOpen = 0x0077;
}  // namespace port_option

// swFlowMode bits.
namespace software_flow {
constexpr uint8_t kPaceCaller = 0x01;  // send XOFF and XON
constexpr uint8_t kObeyCaller = 0x02;  // obey the caller's XOFF and XON
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
}  // namespace software_flow

// PortSetHardwareFlow flags.
namespace hardware_flow {
constexpr uint16_t kUseDtr = 0x01;
constexpr uint16_t kUseRts = 0x02;
constexpr uint16_t kGateDsr = 0x04;
constexpr uint16_t kGateCts = 0x08;
constexpr uint16_t kDtrInverted = 0x10;
constexpr uint16_t kRtsInverted = 0x20;
constexpr uint16_t kDsrInverted = 0x40;
constexpr uint16_t kCtsInverted = 0x80;
}  // namespace hardware_flow

// txHoldReason values.
enum TxHold : uint8_t { kTxNotHeld = 0, kTxHeldByModemLines = 1, kTxHeldByXoff = 2 };

// UART type codes.
namespace uart {
enum UartTypeCode : uint8_t {
    kNoUart = 0,      // "No UART"
    kUart8250B = 1,   // "8250B"
    kUart16450 = 2,   // "8250A/16450"
    kUart16550 = 3,   // "16550"
    kUart16550A = 4,  // "16550A"
};
}  // namespace uart

struct ComPort {
    uint16_t baseAddress;       // UART base I/O address
    uint16_t options;           // port_option bits
    uint16_t inSize;            // input buffer size
    uint16_t inCount;           // received bytes waiting
    uint16_t outSize;           // output buffer size
    uint16_t outCount;          // bytes waiting to be sent
    uint16_t lostCount;         // received bytes dropped (input full) since last reported
    uint16_t swHighWater;       // input count at which XOFF is sent
    uint16_t swLowWater;        // input count below which the owed XON is sent
    uint16_t hwHighWater;       // input count at which the flow lines go to their hold level
    uint16_t hwLowWater;        // input count below which they go back
    int32_t baudRate;           // current baud rate
    uint8_t* inStart;           // input ring: buffer start
    uint8_t* inHead;            //   write position (interrupt handler)
    uint8_t* inTail;            //   read position (foreground)
    uint8_t* inEnd;             //   inStart + inSize
    uint8_t* outStart;          // output ring: buffer start
    uint8_t* outHead;           //   write position (foreground)
    uint8_t* outTail;           //   read position (sender)
    uint8_t* outEnd;            //   outStart + outSize
    uint8_t* spareBuffer;       // optional third buffer of inSize bytes
    int8_t comIndex;            // 0-based COM index
    uint8_t vectorNumber;       // interrupt vector number
    uint8_t irqNumber;          // IRQ line 0..15
    uint8_t ierShadow;          // interrupt enable value written at activation
    uint8_t registrySlot;       // portRegistry entry, 1..36
    uint8_t entrySlot;          // interrupt entry, 1..4
    uint8_t msrShadow;          // modem status as last seen; sticky delta bits 0, 1, 3
    uint8_t mcrShadow;          // last modem control value written
    uint8_t lsrShadow;          // line status bits accumulated since the last report
    uint8_t lcrShadow;          // line control value
    uint8_t swFlowMode;         // software_flow bits
    bool xoffReceived;          // output stopped by a received XOFF
    bool xoffSent;              // XOFF sent, XON owed
    uint8_t xonChar;            // XON character
    uint8_t xoffChar;           // XOFF character
    bool breakSeen;             // a break was reported by a line status interrupt
    bool txIdle;                // nothing in flight: the foreground starts the next byte
    bool bufferedOutput;        // output goes through the output ring
    bool countsAtDriver;        // a driver outside keeps the buffers (FOSSIL): their counts are asked
    bool txInterruptOn;         // transmit interrupts enabled, interrupt-driven sending under way
    bool spareAllocated;        // spareBuffer is allocated
    bool uart8250B;             // type 1 UART: the handler skips its end-of-interrupt re-arm
    uint8_t parity;             // parity code 0..4
    uint8_t dataBits;           // 5..8
    uint8_t stopBits;           // 1..2
    uint8_t lastRxChar;         // byte just read by the interrupt handler
    uint8_t txHoldReason;       // TxHold
    uint8_t lineLevelMask;      // per gating line (CTS 0x10, DSR 0x20): level that allows sending
    uint8_t lineGateMask;       // modem status lines that gate sending
    uint8_t hwRunLevels;        // DTR (bit 0) and RTS (bit 1) levels that let the caller send
    uint8_t hwFlowLines;        // lines used for input flow control: DTR 1, RTS 2
    bool rxHeld;                // the flow lines are at their hold level
    bool plainCodes;            // keep codes modulo 10000 after PortReportError
    uint16_t openOrder;         // counts the opens: the exit step closes the newest first
    PortCloseProc closeProc;    // closes this port (used at program exit)
    PortErrorProc errorProc;    // the port's error procedure
    void* errorData;            // passed to errorProc
    PortAbortCheck abortCheck;  // asked during bounded waits whether to give up
    UartState savedUart;        // UART registers and vector as found at open
};

// Reads a field that the interrupt handler may change behind the caller.
template <typename T>
inline T ReadShared(const T& field) {
    return *static_cast<const volatile T*>(&field);
}

// Typed forms of the allocation routines.
template <typename T>
inline bool AllocBlockOf(T*& pointer, uint16_t size) {
    void* block = nullptr;
    bool obtained = AllocBlock(block, size);
    pointer = static_cast<T*>(block);
    return obtained;
}
template <typename T>
inline void FreeBlockOf(T*& pointer, uint16_t size) {
    void* block = pointer;
    FreeBlock(block, size);
    pointer = static_cast<T*>(block);
}

// The registry of open ports, entries 1..36 (entry 0 is never used).
constexpr uint8_t kRegistryEntries = 36;
extern ComPort* portRegistry[kRegistryEntries + 1];
// The openOrder of the port opened last.
extern uint16_t lastOpenOrder;

// The do-nothing defaults installed at open.
void DefaultErrorProc(void* errorData, uint16_t& code);
bool DefaultAbortCheck();
