// The FOSSIL port kind: the port operations over a FOSSIL driver behind
// INT 14h (serial/fossil_interface.h), for hosts that give a door a FOSSIL
// instead of a UART it may program. FossilDriverInit (serial/port.h)
// installs these operations in PortDispatch over the UART driver's; the
// door kit reaches them through the same Port... operations.
//
// What a FOSSIL port keeps in its ComPort record:
//   comIndex               the FOSSIL port number (DX), 0 = COM1
//   inStart..inEnd         the bytes already taken from the driver for a peek
//                          or a block read and not yet given to the program
//                          (inCount of them, from inTail), inSize bytes of room
//   outSize, outCount      the driver's output buffer and the bytes queued in
//                          it, as its driver information last gave them, and
//                          one more for each byte it took since (the free
//                          count so stays a lower bound: the driver only
//                          ever frees room)
//   countsAtDriver         true: PortDrainOut asks for the counts each round
//   msrShadow              CTS, DSR, RI and DCD as the last status gave them
//   mcrShadow              OUT2, and DTR and RTS as last set
//   lostCount              the driver reported lost input since the last read
//   baudRate, parity, ...  the line as last set
// The port has no UART address, IRQ or vector of its own: PortActivate,
// PortDeactivate, PortSaveUart and PortRestoreUart are not supported (8905),
// and PortSetResources changes nothing.
#pragma once

#include <cstdint>

#include "serial/com_port.h"

namespace fossil_port {

// The highest function number the driver named at the last PortOpen's
// initialisation (0 when none answered), for the kit's messages.
extern uint8_t lastHighestFunction;

void PortOpenLine(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                  uint16_t inSize, uint16_t outSize, uint16_t options);
void PortOpen(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
void PortClose(ComPort*& port);
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware);
void PortSetModemLines(ComPort* port, bool dtr, bool rts);
void PortGetModemLines(ComPort* port, bool& dtr, bool& rts);
void PortGetChar(ComPort* port, uint8_t& ch);
void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t index);
void PortPutChar(ComPort* port, uint8_t ch);
void PortKickSend(ComPort* port);
bool PortCharReady(ComPort* port);
bool PortOutReady(ComPort* port);
void PortSendBreak(ComPort* port);
uint8_t PortReadLineStatus(ComPort* port);
uint8_t PortModemStatus(ComPort* port);
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint16_t flags);
uint8_t PortHardwareFlowState(ComPort* port);
void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint8_t flags);
uint8_t PortSoftwareFlowState(ComPort* port);
void PortSetFlowChars(ComPort* port, uint8_t xon, uint8_t xoff, bool resume);
void PortBufferCounts(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed);
void PortFlush(ComPort* port, bool flushInput, bool flushOutput);
void PortSetResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);

// The installation check that calls nothing: the handler INT 14h points at
// holds 1954h at its offset 6. A caller that only hopes for a FOSSIL looks
// here first, since on a BIOS without one function 04h is the BIOS's own
// (on a PS/2, an initialisation of the port with whatever the registers
// hold).
bool InstallationSignaturePresent();

}  // namespace fossil_port
