// The serial port driver as its users see it: the port record handle, the
// result word PortStatus, the table of port operations and the port-layer
// operations that the door kit calls.
//
// A caller keeps a ComPort* of its own (nullptr while the port is closed) and
// passes it to every operation; PortOpen and PortClose take the variable
// itself. Callers never read the record's fields.
#pragma once

#include <cstdint>

struct ComPort;    // serial/com_port.h
struct UartState;  // serial/com_port.h
struct TickTimer {
    int32_t startTicks = 0;
    int32_t expiryTicks = 0;
};

// Result of the last port operation, 0 = success (codes in serial/port_status.h).
extern uint16_t PortStatus;

// ---------------------------------------------------------------------------
// The operation table. Slot order is fixed; before the UART driver installs
// itself every slot but 18 reports 8905 (not supported) and returns 0.
struct PortDispatchTable {
    void (*openLine)(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
                     uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options);      // 0
    void (*open)(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);           // 1
    void (*close)(ComPort*& port);                                                               // 2
    void (*setLine)(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);  // 3
    void (*getLine)(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                    bool fromHardware);                                                          // 4
    void (*setModemLines)(ComPort* port, bool dtr, bool rts);                                    // 5
    void (*getModemLines)(ComPort* port, bool& dtr, bool& rts);                                  // 6
    void (*getChar)(ComPort* port, uint8_t& ch);                                                 // 7
    void (*peekChar)(ComPort* port, uint8_t& ch, uint16_t index);                                // 8
    void (*putChar)(ComPort* port, uint8_t ch);                                                  // 9
    void (*kickSend)(ComPort* port);                                                             // 10
    bool (*charReady)(ComPort* port);                                                            // 11
    bool (*outReady)(ComPort* port);                                                             // 12
    void (*sendBreak)(ComPort* port);                                                            // 13
    void (*activate)(ComPort* port, bool hookVector);                                            // 14
    void (*deactivate)(ComPort* port, bool restoreVector);                                       // 15
    void (*saveUart)(ComPort* port, UartState& state);                                           // 16
    void (*restoreUart)(ComPort* port, const UartState& state);                                  // 17
    void (*reportError)(ComPort* port, uint16_t code);                                           // 18
    uint8_t (*readLineStatus)(ComPort* port);                                                    // 19
    uint8_t (*modemStatus)(ComPort* port);                                                       // 20
    void (*setHardwareFlow)(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater,
                            uint16_t flags);                                                     // 21
    uint8_t (*hardwareFlowState)(ComPort* port);                                                 // 22
    void (*setSoftwareFlow)(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater,
                            uint8_t flags);                                                      // 23
    uint8_t (*softwareFlowState)(ComPort* port);                                                 // 24
    void (*setFlowChars)(ComPort* port, uint8_t xon, uint8_t xoff, bool resume);                 // 25
    void (*bufferCounts)(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                         uint16_t& outUsed);                                                     // 26
    void (*flush)(ComPort* port, bool flushInput, bool flushOutput);                             // 27
    void (*setResources)(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);          // 28
};
extern PortDispatchTable PortDispatch;
// One more procedure variable with the arguments of slot 9.
extern void (*PortOutputHook)(ComPort* port, uint8_t ch);

// ---------------------------------------------------------------------------
// Start-up, in this order: the device layer (defaults, registry, exit step),
// the UART driver (its operations and interrupt entries), the tick timer.
void PortLayerInit();
void UartDriverInit();
void TimerInit();
// The second port kind: installs the FOSSIL driver's operations (INT 14h,
// serial/fossil_driver.h) over the UART driver's, before a port is opened
// on a host that gives the door a FOSSIL instead of a UART.
void FossilDriverInit();

// ---------------------------------------------------------------------------
// Operations the door kit calls. Each goes through its PortDispatch slot.
void PortOpen(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
void PortClose(ComPort*& port);
void PortSetResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void PortClearOptions(ComPort* port, uint16_t mask);
void PortSetDtr(ComPort* port, bool on);
void PortSetRts(ComPort* port, bool on);
void PortPutChar(ComPort* port, uint8_t ch);
uint16_t PortOutFree(ComPort* port);
void PortDrainOut(ComPort* port, uint16_t ticks);
bool PortCharReady(ComPort* port);
void PortGetChar(ComPort* port, uint8_t& ch);
bool PortCarrier(ComPort* port);

// The other operations of the table, each through its PortDispatch slot.
void PortOpenLine(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
                  uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options);
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware);
void PortSetModemLines(ComPort* port, bool dtr, bool rts);
void PortGetModemLines(ComPort* port, bool& dtr, bool& rts);
void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t index);
void PortKickSend(ComPort* port);
bool PortOutReady(ComPort* port);
void PortSendBreak(ComPort* port);
void PortActivate(ComPort* port, bool hookVector);
void PortDeactivate(ComPort* port, bool restoreVector);
void PortSaveUart(ComPort* port, UartState& state);
void PortRestoreUart(ComPort* port, const UartState& state);
void PortReportError(ComPort* port, uint16_t code);
uint8_t PortReadLineStatus(ComPort* port);
uint8_t PortModemStatus(ComPort* port);
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint16_t flags);
uint8_t PortHardwareFlowState(ComPort* port);
void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint8_t flags);
uint8_t PortSoftwareFlowState(ComPort* port);
void PortSetFlowChars(ComPort* port, uint8_t xon, uint8_t xoff, bool resume);
void PortBufferCounts(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed);
void PortFlush(ComPort* port, bool flushInput, bool flushOutput);

// ---------------------------------------------------------------------------
// Port-layer internals shared with the UART driver.
bool PortWaitStep(ComPort* port, TickTimer timer);
uint8_t PortTakeModemStatus(ComPort* port, uint8_t keepMask);
void TimerStart(TickTimer& timer, int32_t ticks);
bool TimerExpired(const TickTimer& timer);
bool AllocBlock(void*& block, uint16_t size);
void FreeBlock(void*& block, uint16_t size);
bool InRange(uint16_t value, uint16_t lo, uint16_t hi);
extern uint16_t loopsPerMs;
// Busy-wait loops per millisecond, measured against the BIOS tick.
void TimerCalibrate();
// The BIOS tick count of one day; it goes back to 0 at midnight.
constexpr int32_t kTicksPerDay = 1573040;
