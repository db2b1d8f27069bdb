// Register offsets and bits of the 8250-family UART and the two 8259
// interrupt controllers, as the driver uses them.
#pragma once

#include <cstdint>

namespace uart_reg {

// Offsets from the UART's base address.
constexpr uint16_t kData = 0;             // receive buffer / transmit holding (divisor low with DLAB)
constexpr uint16_t kInterruptEnable = 1;  // interrupt enable (divisor high with DLAB)
constexpr uint16_t kDivisorLow = 0;       // with DLAB set
constexpr uint16_t kDivisorHigh = 1;      // with DLAB set
constexpr uint16_t kInterruptId = 2;      // interrupt identification (read)
constexpr uint16_t kFifoControl = 2;      // FIFO control (write)
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kModemControl = 4;
constexpr uint16_t kLineStatus = 5;
constexpr uint16_t kModemStatus = 6;
constexpr uint16_t kScratch = 7;

// Interrupt enable bits.
constexpr uint8_t kIerReceivedData = 0x01;
constexpr uint8_t kIerTransmitEmpty = 0x02;
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIerModemStatus = 0x08;
constexpr uint8_t kIerUnusedBits = 0xF0;  // read 0 on a real UART
// Enabled while the port is active: received data, line and modem status.
constexpr uint8_t kIerActive = kIerReceivedData | kIerLineStatus | kIerModemStatus;  // 0x0D
// The same with the transmit interrupt while sending is under way.
constexpr uint8_t kIerSending = kIerActive | kIerTransmitEmpty;  // 0x0F

// Interrupt identification.
constexpr uint8_t kIirNoInterrupt = 0x01;  // bit 0 set: nothing pending
constexpr uint8_t kIirCauseMask = 0x06;    // bits 2..1
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirTransmitEmpty = 0x02;
constexpr uint8_t kIirReceivedData = 0x04;  // also the FIFO's character time-out (bit 3)
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirUnusedBits = 0x30;    // read 0 on a real UART
constexpr uint8_t kIirFifoMask = 0xC0;      // two top bits: FIFO state
constexpr uint8_t kIirFifoNone = 0x00;      // 8250 / 16450
constexpr uint8_t kIirFifoUnusable = 0x80;  // 16550 (FIFO present but faulty)
constexpr uint8_t kIirFifoEnabled = 0xC0;   // 16550A

// FIFO control values.
constexpr uint8_t kFcrOff = 0x00;
constexpr uint8_t kFcrOn = 0x01;  // on, trigger at 1 byte
constexpr uint8_t kFcrOnTrigger4 = 0x41;
constexpr uint8_t kFcrOnTrigger8 = 0x81;
constexpr uint8_t kFcrOnTrigger14 = 0xC1;

// Line control bits.
constexpr uint8_t kLcrWordLengthMask = 0x03;  // data bits - 5
constexpr uint8_t kLcrTwoStopBits = 0x04;
constexpr uint8_t kLcrParityEnable = 0x08;
constexpr uint8_t kLcrParityMask = 0x38;  // enable, even, stick
constexpr uint8_t kLcrParityOdd = 0x08;
constexpr uint8_t kLcrParityEven = 0x18;
constexpr uint8_t kLcrParityMark = 0x28;
constexpr uint8_t kLcrParitySpace = 0x38;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDivisorLatch = 0x80;  // DLAB

// Modem control bits.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the UART's interrupt onto the bus
constexpr uint8_t kMcrLoop = 0x10;
constexpr uint8_t kMcrUnusedBits = 0xE0;  // read 0 on a real UART

// Line status bits.
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParity = 0x04;
constexpr uint8_t kLsrFraming = 0x08;
constexpr uint8_t kLsrBreak = 0x10;
constexpr uint8_t kLsrHoldingEmpty = 0x20;      // THRE
constexpr uint8_t kLsrTransmitterEmpty = 0x40;  // TEMT
constexpr uint8_t kLsrErrorBits = kLsrOverrun | kLsrParity | kLsrFraming;

// Modem status bits.
constexpr uint8_t kMsrDeltaCts = 0x01;
constexpr uint8_t kMsrDeltaDsr = 0x02;
constexpr uint8_t kMsrTrailingRi = 0x04;
constexpr uint8_t kMsrDeltaDcd = 0x08;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
// Delta bits the driver keeps set in msrShadow until a caller clears them.
constexpr uint8_t kMsrStickyDeltas = kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd;  // 0x0B

// The scratch-register test value.
constexpr uint8_t kScratchTestValue = 0xF0;

}  // namespace uart_reg

namespace pic {

constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterMask = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveMask = 0xA1;
constexpr uint8_t kEndOfInterrupt = 0x20;  // non-specific EOI
constexpr uint8_t kCascadeBit = 0x04;      // IRQ 2 on the master carries the slave
constexpr uint8_t kIrqsPerController = 8;
constexpr uint8_t kHighestIrq = 15;

}  // namespace pic
