// The UART driver's moving half: the interrupt handler and its four
// entries, the two rings, the character operations, hardware and software
// flow control, and the installation of the driver into PortDispatch.
#include <cstdint>

#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_status.h"
#include "serial/uart_driver.h"
#include "serial/uart_registers.h"

namespace uart {

using namespace uart_reg;

namespace {

pc::VectorAddress entryAddresses[kInterruptEntries + 1];

uint8_t In(uint16_t base, uint16_t offset) { return pc::InPort(static_cast<uint16_t>(base + offset)); }
void Out(uint16_t base, uint16_t offset, uint8_t value) { pc::OutPort(static_cast<uint16_t>(base + offset), value); }

uint8_t* Advance(uint8_t* position, uint8_t* start, uint8_t* end) {
    ++position;
    return position == end ? start : position;
}

// Entry k serves the port in registry entry k.
template <uint8_t Entry>
void IsrEntry() {
    uart::PortIsr(portRegistry[Entry]);
}

// Toggles the input flow lines between their run and hold levels.
void ToggleFlowLines(ComPort* port) {
    port->mcrShadow = static_cast<uint8_t>(port->mcrShadow ^ port->hwFlowLines);
    Out(port->baseAddress, kModemControl, port->mcrShadow);
}

// One received byte (the receive steps). Returns false when the byte was
// lost to a full ring, which ends the FIFO drain.
bool ReceiveByte(ComPort* port) {
    const uint16_t base = port->baseAddress;
    const uint8_t ch = In(base, kData);
    port->lastRxChar = ch;
    if (port->swFlowMode & software_flow::kObeyCaller) {
        if (ch == port->xoffChar) {
            port->xoffReceived = true;
            return true;
        }
        if (ch == port->xonChar) {
            port->xoffReceived = false;
            if (port->outCount != 0) uart::PortSendNext(port);
            return true;
        }
    }
    if ((port->swFlowMode & software_flow::kPaceCaller) && port->inCount >= port->swHighWater && !port->xoffSent) {
        port->xoffSent = true;
        uart::PortSendNow(port, port->xoffChar);
    }
    if (port->hwFlowLines != 0 && port->inCount >= port->hwHighWater && !port->rxHeld) {
        port->rxHeld = true;
        ToggleFlowLines(port);
    }
    if (port->inCount < port->inSize) {
        *port->inHead = ch;
        ++port->inCount;
        port->inHead = Advance(port->inHead, port->inStart, port->inEnd);
        return true;
    }
    // Held at its largest: a flood must never read as no loss.
    if (port->lostCount != UINT16_MAX) ++port->lostCount;
    return false;
}

void ServeReceive(ComPort* port, uint8_t causeId) {
    const uint16_t base = port->baseAddress;
    const bool fifoOn = (causeId & kIirFifoMask) != 0;
    // With the FIFO on, drain every waiting byte by polling data-ready.
    for (uint16_t bytes = 0; bytes <= port->inSize; ++bytes) {
        if (!ReceiveByte(port)) return;
        if (!fifoOn) return;
        const uint8_t lsr = In(base, kLineStatus);
        port->lsrShadow = static_cast<uint8_t>(port->lsrShadow | lsr);
        if ((lsr & kLsrDataReady) == 0) return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The interrupt handler. Runs with interrupts disabled from entry to return.
void PortIsr(ComPort* port) {
    if (port == nullptr) {  // no port on this entry: acknowledge and leave
        pc::OutPort(pic::kMasterCommand, pic::kEndOfInterrupt);
        return;
    }
    const uint16_t base = port->baseAddress;
    uint8_t id = In(base, kInterruptId);
    for (uint16_t causes = 0; (id & kIirNoInterrupt) == 0 && causes < kMaxCausesPerInterrupt; ++causes) {
        switch (id & kIirCauseMask) {
            case kIirModemStatus:
                port->msrShadow = static_cast<uint8_t>(In(base, kModemStatus) | (port->msrShadow & kMsrStickyDeltas));
                if (port->outCount != 0) uart::PortSendNext(port);
                break;
            case kIirTransmitEmpty:
                port->txIdle = true;
                port->lsrShadow = static_cast<uint8_t>(port->lsrShadow | In(base, kLineStatus));
                if (port->outCount != 0 && port->txHoldReason == kTxNotHeld) {
                    uart::PortSendNext(port);
                } else {
                    Out(base, kInterruptEnable, kIerActive);
                    port->txInterruptOn = false;
                }
                break;
            case kIirReceivedData:
                ServeReceive(port, id);
                break;
            case kIirLineStatus: {
                const uint8_t lsr = In(base, kLineStatus);
                port->lsrShadow = static_cast<uint8_t>(port->lsrShadow | lsr);
                if (lsr & kLsrBreak) port->breakSeen = true;
                break;
            }
        }
        id = In(base, kInterruptId);
    }
    if (port->options & port_option::kSecondController) pc::OutPort(pic::kSlaveCommand, pic::kEndOfInterrupt);
    pc::OutPort(pic::kMasterCommand, pic::kEndOfInterrupt);
    if (!port->uart8250B) {
        // A cause that arose during the handler raises a new interrupt edge.
        const uint8_t ier = In(base, kInterruptEnable);
        Out(base, kInterruptEnable, 0);
        Out(base, kInterruptEnable, ier);
    }
}

void PortSendNext(ComPort* port) {
    if (port->outCount == 0) return;  // nothing queued: never send a stale byte
    if (((port->msrShadow ^ port->lineLevelMask) & port->lineGateMask) != 0) {
        port->txHoldReason = kTxHeldByModemLines;
        return;
    }
    if ((port->swFlowMode & software_flow::kObeyCaller) && port->xoffReceived) {
        port->txHoldReason = kTxHeldByXoff;
        return;
    }
    Out(port->baseAddress, kInterruptEnable, kIerSending);
    port->txInterruptOn = true;
    uart::PortSendNow(port, *port->outTail);
    port->txHoldReason = kTxNotHeld;
    --port->outCount;
    port->outTail = Advance(port->outTail, port->outStart, port->outEnd);
}

void PortSendNow(ComPort* port, uint8_t byte) {
    if (port->txInterruptOn) port->txIdle = false;
    // Bounded: a dead transmitter must not hang the door inside the handler.
    (void)WaitLineStatus(port->baseAddress, kLsrHoldingEmpty, kTransmitWaitReads);
    Out(port->baseAddress, kData, byte);
}

// ---------------------------------------------------------------------------
// Character operations.
void PortPutChar(ComPort* port, uint8_t ch) {
    PortStatus = 0;
    if (port->bufferedOutput) {
        const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
        if (port->outCount < port->outSize) {
            *port->outHead = ch;
            ++port->outCount;
            port->outHead = Advance(port->outHead, port->outStart, port->outEnd);
            uart::PortKickSend(port);
            pc::RestoreInterrupts(saved);
        } else {
            pc::RestoreInterrupts(saved);
            PortReportError(port, port_status::Reported(port_status::kBufferOverflow));
        }
        return;
    }
    if (In(port->baseAddress, kLineStatus) & kLsrHoldingEmpty) {
        Out(port->baseAddress, kData, ch);
    } else {
        PortReportError(port, port_status::Reported(port_status::kBufferOverflow));
    }
}

// Runs the sender with interrupts disabled even when called with them on:
// turning the transmit interrupt on with the holding register empty raises
// it at once, and a handler run between that and the write would turn it
// off again on a stale hold reason, leaving the rest of the ring unsent.
void PortKickSend(ComPort* port) {
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    if (port->txIdle) uart::PortSendNext(port);
    pc::RestoreInterrupts(saved);
}

void PortGetChar(ComPort* port, uint8_t& ch) {
    PortStatus = 0;
    if (ReadShared(port->inCount) == 0) {
        ch = 255;
        PortReportError(port, port_status::Reported(port_status::kNoByte));
        PortStatus = port_status::kNoByte;
        return;
    }
    ch = *port->inTail;
    port->inTail = Advance(port->inTail, port->inStart, port->inEnd);
    pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    --port->inCount;
    pc::RestoreInterrupts(saved);

    uint16_t code = 0;
    saved = pc::SaveAndDisableInterrupts();
    const uint8_t lsr = port->lsrShadow;
    if (lsr & kLsrOverrun) {
        code = port_status::kOverrun;
    } else if (lsr & kLsrParity) {
        code = port_status::kParity;
    } else if (lsr & kLsrFraming) {
        code = port_status::kFraming;
    }
    if (code != 0) {
        port->lsrShadow = static_cast<uint8_t>(port->lsrShadow & ~kLsrErrorBits);
    } else if (port->lostCount != 0) {
        code = port_status::kBufferOverflow;
        port->lostCount = 0;
    }
    pc::RestoreInterrupts(saved);
    if (code != 0) PortReportError(port, port_status::Reported(code));

    const uint16_t waiting = ReadShared(port->inCount);
    if (port->hwFlowLines != 0 && port->rxHeld && waiting < port->hwLowWater) {
        saved = pc::SaveAndDisableInterrupts();
        ToggleFlowLines(port);
        port->rxHeld = false;
        pc::RestoreInterrupts(saved);
    }
    if (port->swFlowMode != 0 && port->xoffSent && waiting < port->swLowWater) {
        port->xoffSent = false;
        uart::PortSendNow(port, port->xonChar);  // ahead of the queued output
    }
}

void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t index) {
    PortStatus = 0;
    if (index == 0) {  // there is no byte before the next one
        ch = 255;
        PortStatus = port_status::kNoByte;
        return;
    }
    if (ReadShared(port->inCount) < index) {
        ch = 255;
        PortReportError(port, port_status::Reported(port_status::kNoByte));
        PortStatus = port_status::kNoByte;
        return;
    }
    const uint16_t fromStart = static_cast<uint16_t>(port->inTail - port->inStart);
    uint32_t position = uint32_t{fromStart} + index - 1;
    if (position >= port->inSize) position -= port->inSize;
    ch = port->inStart[position];
}

bool PortCharReady(ComPort* port) { return ReadShared(port->inCount) > 0; }

bool PortOutReady(ComPort* port) {
    if (port->bufferedOutput) return ReadShared(port->outCount) < port->outSize;
    return (In(port->baseAddress, kLineStatus) & kLsrHoldingEmpty) != 0;
}

uint8_t PortModemStatus(ComPort* port) { return ReadShared(port->msrShadow); }

void PortBufferCounts(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed) {
    inUsed = ReadShared(port->inCount);
    outUsed = ReadShared(port->outCount);
    inFree = static_cast<uint16_t>(port->inSize - inUsed);
    outFree = static_cast<uint16_t>(port->outSize - outUsed);
}

void PortFlush(ComPort* port, bool flushInput, bool flushOutput) {
    if (flushInput) {
        pc::InterruptState saved = pc::SaveAndDisableInterrupts();
        port->inTail = port->inHead;
        port->inCount = 0;
        pc::RestoreInterrupts(saved);
        if (port->rxHeld) {
            port->rxHeld = false;
            if (port->hwFlowLines & hardware_flow::kUseDtr) {
                uart::PortSetModemLines(port, (port->hwRunLevels & kMcrDtr) != 0, (port->mcrShadow & kMcrRts) != 0);
            }
            if (port->hwFlowLines & hardware_flow::kUseRts) {
                uart::PortSetModemLines(port, (port->mcrShadow & kMcrDtr) != 0, (port->hwRunLevels & kMcrRts) != 0);
            }
        }
        if (port->swFlowMode != 0 && port->xoffSent) {
            port->xoffSent = false;
            uart::PortPutChar(port, port->xonChar);  // queued behind the output
        }
    }
    if (flushOutput) {
        const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
        port->outTail = port->outHead;
        port->outCount = 0;
        pc::RestoreInterrupts(saved);
    }
}

// ---------------------------------------------------------------------------
// Flow control.
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint16_t flags) {
    using namespace hardware_flow;
    PortStatus = 0;
    if (!enable) {
        // rxHeld and the lines stay as they are: the program may have set
        // a line itself meanwhile (DTR dropped and raised for a modem's
        // hang-up), and toggling it now would undo that. Sending that the
        // modem lines held goes on with the next byte queued.
        port->hwFlowLines = 0;
        port->lineGateMask = 0;
        return;
    }
    if (flags == 0) {
        PortReportError(port, port_status::kNoFlowFlags);
        return;
    }
    if (!InRange(highWater, kMinBufferSize, port->inSize) || !InRange(lowWater, kMinBufferSize, highWater)) {
        PortReportError(port, port_status::kBadThresholds);
        return;
    }
    port->lineLevelMask = 0;
    port->lineGateMask = 0;
    if (flags & kGateDsr) {
        port->lineGateMask |= kMsrDsr;
        if ((flags & kDsrInverted) == 0) port->lineLevelMask |= kMsrDsr;
    }
    if (flags & kGateCts) {
        port->lineGateMask |= kMsrCts;
        if ((flags & kCtsInverted) == 0) port->lineLevelMask |= kMsrCts;
    }
    port->hwRunLevels = 0;
    port->hwFlowLines = 0;
    if (flags & kUseDtr) {
        port->hwFlowLines |= kMcrDtr;
        if ((flags & kDtrInverted) == 0) port->hwRunLevels |= kMcrDtr;
    }
    if (flags & kUseRts) {
        port->hwFlowLines |= kMcrRts;
        if ((flags & kRtsInverted) == 0) port->hwRunLevels |= kMcrRts;
    }
    port->hwHighWater = highWater;
    port->hwLowWater = lowWater;
}

uint8_t PortHardwareFlowState(ComPort* port) {
    if (port->hwFlowLines == 0 && port->lineGateMask == 0) return 0;
    const bool sendHeld = port->txHoldReason == kTxHeldByModemLines;
    if (port->rxHeld && sendHeld) return 4;
    if (sendHeld) return 2;
    if (port->rxHeld) return 3;
    return 1;
}

void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint8_t flags) {
    PortStatus = 0;
    if (!enable) {
        // One store: from here on the handler neither sends nor obeys
        // XON and XOFF. Sending a received XOFF held goes on with the next
        // byte queued.
        port->swFlowMode = 0;
        return;
    }
    if ((flags & software_flow::kPaceCaller) &&
        (!InRange(highWater, kMinBufferSize, port->inSize) || !InRange(lowWater, kMinBufferSize, highWater))) {
        PortReportError(port, port_status::kBadThresholds);
        return;
    }
    port->swFlowMode = flags;
    port->swHighWater = highWater;
    port->swLowWater = lowWater;
    port->xoffReceived = false;
    port->xoffSent = false;
}

uint8_t PortSoftwareFlowState(ComPort* port) {
    if (port->swFlowMode == 0) return 0;
    if (port->xoffSent && port->xoffReceived) return 4;
    if (port->xoffSent) return 3;
    if (port->xoffReceived) return 2;
    return 1;
}

void PortSetFlowChars(ComPort* port, uint8_t xon, uint8_t xoff, bool resume) {
    if (resume && port->xoffReceived) {
        port->xoffReceived = false;
        if (ReadShared(port->outCount) > 0) uart::PortKickSend(port);
    }
    if (xon != xoff) {
        port->xonChar = xon;
        port->xoffChar = xoff;
    }
}

// ---------------------------------------------------------------------------
// Interrupt entries.
void BindInterruptEntries() {
    entryAddresses[0] = 0;
    entryAddresses[1] = pc::BindInterruptEntry(1, IsrEntry<1>);
    entryAddresses[2] = pc::BindInterruptEntry(2, IsrEntry<2>);
    entryAddresses[3] = pc::BindInterruptEntry(3, IsrEntry<3>);
    entryAddresses[4] = pc::BindInterruptEntry(4, IsrEntry<4>);
    for (auto& inUse : entryInUse) inUse = false;
}

pc::VectorAddress EntryAddress(uint8_t entry) {
    return entry >= 1 && entry <= kInterruptEntries ? entryAddresses[entry] : 0;
}

}  // namespace uart

// Installs the UART driver's operations in every slot.
void UartDriverInit() {
    PortDispatch.openLine = uart::PortOpenLine;
    PortDispatch.open = uart::PortOpen;
    PortDispatch.close = uart::PortClose;
    PortDispatch.setLine = uart::PortSetLine;
    PortDispatch.getLine = uart::PortGetLine;
    PortDispatch.setModemLines = uart::PortSetModemLines;
    PortDispatch.getModemLines = uart::PortGetModemLines;
    PortDispatch.getChar = uart::PortGetChar;
    PortDispatch.peekChar = uart::PortPeekChar;
    PortDispatch.putChar = uart::PortPutChar;
    PortDispatch.kickSend = uart::PortKickSend;
    PortDispatch.charReady = uart::PortCharReady;
    PortDispatch.outReady = uart::PortOutReady;
    PortDispatch.sendBreak = uart::PortSendBreak;
    PortDispatch.activate = uart::PortActivate;
    PortDispatch.deactivate = uart::PortDeactivate;
    PortDispatch.saveUart = uart::PortSaveUart;
    PortDispatch.restoreUart = uart::PortRestoreUart;
    // Slot 18 keeps the device layer's PortReportError, which the driver shares.
    PortDispatch.readLineStatus = uart::PortReadLineStatus;
    PortDispatch.modemStatus = uart::PortModemStatus;
    PortDispatch.setHardwareFlow = uart::PortSetHardwareFlow;
    PortDispatch.hardwareFlowState = uart::PortHardwareFlowState;
    PortDispatch.setSoftwareFlow = uart::PortSetSoftwareFlow;
    PortDispatch.softwareFlowState = uart::PortSoftwareFlowState;
    PortDispatch.setFlowChars = uart::PortSetFlowChars;
    PortDispatch.bufferCounts = uart::PortBufferCounts;
    PortDispatch.flush = uart::PortFlush;
    PortDispatch.setResources = uart::PortSetResources;
    PortOutputHook = uart::PortPutChar;
    uart::ResetComTables();
    uart::BindInterruptEntries();
}
