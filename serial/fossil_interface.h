// The FOSSIL interface: a serial driver resident behind software interrupt
// 14h, as its public function chart describes it (revision 5 and the common
// extensions). AH holds the function, DX the port (0 = COM1). Shared by the
// door's FOSSIL port kind (serial/fossil_driver.cpp), the virtual PC's
// FOSSIL service and the DOS test driver TQFOSSIL.EXE; constants only.
#pragma once

#include <cstdint>

namespace fossil {

constexpr uint8_t kInterrupt = 0x14;

// Function numbers (AH).
namespace function {
constexpr uint8_t kSetRate = 0x00;          // AL rate code and format; returns the status in AX
constexpr uint8_t kSendWait = 0x01;         // AL byte, waits for room; returns the status
constexpr uint8_t kReceiveWait = 0x02;      // waits for a byte; AH 0, AL the byte
constexpr uint8_t kStatus = 0x03;           // AX the status (kStatus... bits below)
constexpr uint8_t kInitialise = 0x04;       // AX 1954h, BL highest function, BH revision; DTR raised
constexpr uint8_t kDeinitialise = 0x05;     // DTR left as it is
constexpr uint8_t kSetDtr = 0x06;           // AL 1 raise, 0 lower
constexpr uint8_t kTimerInfo = 0x07;        // AL tick interrupt, AH ticks a second, DX ms a tick
constexpr uint8_t kFlushOutput = 0x08;      // waits until the output has gone
constexpr uint8_t kPurgeOutput = 0x09;      // drops queued output
constexpr uint8_t kPurgeInput = 0x0A;       // drops received input
constexpr uint8_t kSendNoWait = 0x0B;       // AL byte; AX 1 taken, 0 no room
constexpr uint8_t kPeek = 0x0C;             // AX 00xxh the next byte, FFFFh none
constexpr uint8_t kFlowControl = 0x0F;      // AL kFlow... bits, high nibble all ones
constexpr uint8_t kCtrlCCheck = 0x10;       // Ctrl-C/Ctrl-K checking and transmit on/off
constexpr uint8_t kWatchdog = 0x14;         // AL 1 on (reboot on carrier loss), 0 off
constexpr uint8_t kReadBlock = 0x18;        // CX at most, ES:DI buffer; AX bytes taken; no wait
constexpr uint8_t kWriteBlock = 0x19;       // CX at most, ES:DI buffer; AX bytes queued; no wait
constexpr uint8_t kBreak = 0x1A;            // AL 1 begin, 0 end
constexpr uint8_t kDriverInfo = 0x1B;       // CX room, ES:DI buffer; AX bytes given (kInfo... layout)
}  // namespace function

// Function 04h's answer when a driver serves the port.
constexpr uint16_t kSignature = 0x1954;
// BX that asks function 04h to set a byte at ES:CX on Ctrl-C (not used).
constexpr uint16_t kCtrlCFlagRequest = 0x4F50;
// Installation check without a call: the word at offset 6 of the handler
// the vector points at is 1954h, the byte after it the highest function.
constexpr uint16_t kSignatureOffset = 6;
constexpr uint8_t kRevision = 5;
// The highest function a driver must offer for the door: block read and
// write and the driver information.
constexpr uint8_t kHighestFunctionNeeded = function::kDriverInfo;
// DX that names no port (functions 00h and 01h do nothing with it).
constexpr uint16_t kNoPort = 0x00FF;

// Function 03h (and the status that 00h and 01h return): AH line, AL modem.
namespace status {
constexpr uint16_t kInputWaiting = 0x0100;   // AH bit 0, RDA: a received byte waits
constexpr uint16_t kInputOverrun = 0x0200;   // AH bit 1, OVRN: received bytes were lost
constexpr uint16_t kOutputRoom = 0x2000;     // AH bit 5, THRE: room in the output buffer
constexpr uint16_t kOutputEmpty = 0x4000;    // AH bit 6, TSRE: the output buffer is empty
constexpr uint16_t kAlwaysSet = 0x0008;      // AL bit 3, always 1
constexpr uint16_t kCarrier = 0x0080;        // AL bit 7, DCD
constexpr uint16_t kModemLineBits = 0x00F0;  // AL bits 4..7: CTS, DSR, RI, DCD as the UART shows them
}  // namespace status

// Function 00h's AL: the rate in bits 7..5, the format as the PC BIOS has it.
namespace rate_code {
constexpr uint8_t kShift = 5;
constexpr uint8_t k19200 = 0, k38400 = 1, k300 = 2, k600 = 3, k1200 = 4, k2400 = 5, k4800 = 6, k9600 = 7;
constexpr uint8_t kParityOdd = 0x08;   // bits 4..3: 01 odd, 11 even, 00 or 10 none
constexpr uint8_t kParityEven = 0x18;
constexpr uint8_t kParityMask = 0x18;
constexpr uint8_t kTwoStopBits = 0x04;
constexpr uint8_t kDataBitsMask = 0x03;  // 00 5 bits .. 11 8 bits
constexpr uint8_t k8N1 = 0x03;           // every driver must offer it
// The rate of each code (bits 7..5), 0 for none.
constexpr int32_t kRates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// The code of a rate, or -1 when the function has none (110, 150, 57600,
// 115200 and rates between the codes).
constexpr int8_t CodeOf(int32_t baud) {
    for (uint8_t code = 0; code < 8; ++code)
        if (kRates[code] == baud) return static_cast<int8_t>(code);
    return -1;
}

// Bits 4..0 for a format: parity 0 none, 1 odd, 2 even (no form for mark
// and space), 5 to 8 data bits, 1 or 2 stop bits.
constexpr uint8_t FormatOf(uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    uint8_t bits = static_cast<uint8_t>(dataBits - 5);
    if (stopBits == 2) bits |= kTwoStopBits;
    if (parity == 1) bits |= kParityOdd;
    if (parity == 2) bits |= kParityEven;
    return bits;
}

// Function 1Bh's byte for the line in use: the code and the format, FFh
// for a rate without a code.
constexpr uint8_t InfoByte(int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    const int8_t code = CodeOf(baud);
    return code < 0 ? 0xFF : static_cast<uint8_t>((code << kShift) | FormatOf(parity, dataBits, stopBits));
}
}  // namespace rate_code

// Function 0Fh's AL.
namespace flow {
constexpr uint8_t kObeyXonXoff = 0x01;   // XON/XOFF on transmit: the caller's XOFF stops sending
constexpr uint8_t kCtsRts = 0x02;        // CTS gates sending, RTS holds the caller
constexpr uint8_t kPaceXonXoff = 0x08;   // XON/XOFF on receive: the driver sends XOFF when full
constexpr uint8_t kHighNibble = 0xF0;    // set by callers, for drivers that read it as a mask
}  // namespace flow

// Function 1Bh's record.
namespace info {
constexpr uint16_t kSize = 19;
constexpr uint16_t kStructureSize = 0;   // word: 19
constexpr uint16_t kInterfaceRevision = 2;  // byte: the revision of the interface the driver follows, 5
constexpr uint16_t kDriverRevision = 3;  // byte
constexpr uint16_t kIdent = 4;           // dword: far pointer to the driver's name (ASCIIZ)
constexpr uint16_t kInputSize = 8;       // word
constexpr uint16_t kInputFree = 10;      // word
constexpr uint16_t kOutputSize = 12;     // word
constexpr uint16_t kOutputFree = 14;     // word
constexpr uint16_t kScreenWidth = 16;    // byte
constexpr uint16_t kScreenHeight = 17;   // byte
constexpr uint16_t kRateCode = 18;       // byte: function 00h's code of the rate in use
}  // namespace info

}  // namespace fossil
