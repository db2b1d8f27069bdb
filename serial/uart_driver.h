// The UART driver under the port layer: its COM tables, detection, set-up,
// interrupt handler, rings and flow control. UartDriverInit (serial/port.h)
// installs these operations in PortDispatch; the door kit reaches them
// through the Port... operations of serial/port.h.
#pragma once

#include <cstdint>

#include "serial/com_port.h"

namespace uart {

constexpr uint8_t kComCount = 8;  // COM1..COM8
constexpr uint8_t kInterruptEntries = 4;
constexpr uint16_t kMinBufferSize = 10;
constexpr uint16_t kMaxBufferSize = 65521;
constexpr int32_t kMinBaud = 110;
constexpr int32_t kMaxBaud = 115200;
constexpr int32_t kDivisorBase = 115200;

// Per COM index: base address, IRQ and interrupt vector. Changed by
// PortSetResources and, for COM3 and COM4, by the address selection at open.
extern uint16_t comBaseTable[kComCount];
extern uint8_t comIrqTable[kComCount];
extern uint8_t comVectorTable[kComCount];
// COM3/COM4 address selection: 0 the PS/2 set, 1 the standard set, 2 the
// PS/2 set on a PS/2-class machine, anything else leaves the tables alone.
enum Com34Mode : uint8_t { kCom34Ps2 = 0, kCom34Standard = 1, kCom34Detect = 2 };
extern uint8_t com34AddressMode;
// In-use flags of the interrupt entries 1..4 (index 0 unused).
extern bool entryInUse[kInterruptEntries + 1];

// Puts the power-on values back into the COM tables and the selection mode.
void ResetComTables();

// Detection.
bool IsPs2Machine();
bool UartPresent(uint16_t base);
bool UartIerTest(uint16_t base);
uint8_t UartType(uint16_t base, bool fullTest);
void UartSetFifo(uint16_t base, bool on, uint8_t triggerLevel);
void UartSaveRegs(uint16_t base, UartState& state);
void UartRestoreRegs(uint16_t base, const UartState& state);

// Slot operations, set-up half.
void PortOpenLine(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                  uint16_t inSize, uint16_t outSize, uint16_t options);
void PortOpen(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
void PortClose(ComPort*& port);
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware);
void PortSetModemLines(ComPort* port, bool dtr, bool rts);
void PortGetModemLines(ComPort* port, bool& dtr, bool& rts);
void PortSendBreak(ComPort* port);
void PortActivate(ComPort* port, bool hookVector);
void PortDeactivate(ComPort* port, bool restoreVector);
void PortSaveUart(ComPort* port, UartState& state);
void PortRestoreUart(ComPort* port, const UartState& state);
uint8_t PortReadLineStatus(ComPort* port);
void PortSetResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);

// Slot operations, moving half.
void PortGetChar(ComPort* port, uint8_t& ch);
void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t index);
void PortPutChar(ComPort* port, uint8_t ch);
void PortKickSend(ComPort* port);
bool PortCharReady(ComPort* port);
bool PortOutReady(ComPort* port);
uint8_t PortModemStatus(ComPort* port);
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint16_t flags);
uint8_t PortHardwareFlowState(ComPort* port);
void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint8_t flags);
uint8_t PortSoftwareFlowState(ComPort* port);
void PortSetFlowChars(ComPort* port, uint8_t xon, uint8_t xoff, bool resume);
void PortBufferCounts(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed);
void PortFlush(ComPort* port, bool flushInput, bool flushOutput);

// The interrupt handler's common body, and the sender.
void PortIsr(ComPort* port);
void PortSendNext(ComPort* port);
void PortSendNow(ComPort* port, uint8_t byte);
// Binds the four interrupt entries; returns nothing, the addresses are kept.
void BindInterruptEntries();
pc::VectorAddress EntryAddress(uint8_t entry);

// Bounds of the waits for the transmitter, counted in line status reads.
// One ISA read takes about a microsecond, so kTransmitWaitReads is several
// character times at 110 baud (one character is about 100 ms there).
constexpr uint32_t kTransmitWaitReads = 400000;
constexpr uint16_t kGetLineWaitReads = 30000;
// Causes served by one interrupt before the handler returns; a cause still
// pending then raises a new interrupt through the re-arm.
constexpr uint16_t kMaxCausesPerInterrupt = 1024;

// Waits until the line status register shows all of `bits`, at most
// `reads` reads; returns whether it did.
bool WaitLineStatus(uint16_t base, uint8_t bits, uint32_t reads);

}  // namespace uart
