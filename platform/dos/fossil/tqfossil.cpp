// TQFOSSIL.EXE: a small FOSSIL driver for the DOS tests, built on the door's
// own interrupt-driven UART driver (serial/). It opens one COM port, takes
// INT 14h and stays resident, answering the FOSSIL functions for that port
// from the UART driver's rings; calls for other ports go on to the handler
// that was there before (the BIOS's).
//
//   TQFOSSIL [port [rate]]   port 1..4 (COM1), rate 300..115200 (115200)
//
// It leaves the modem lines as it found them until a program initialises
// the port (function 04h raises DTR). Buffers: 2048 bytes each way. The
// serial functions are all there (00h-0Ch, 0Fh, 10h, 14h, 18h-1Bh); the
// keyboard, screen, timer-chain and reboot functions are not offered (the
// registers come back as they were), and the carrier watchdog never
// reboots. Exit code 0 when resident, 1 when it could not be installed.
#include <cstdint>

#include "door/stats_door.h"
#include "platform/dos/dos_runtime.h"
#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/fossil_driver.h"
#include "serial/fossil_interface.h"
#include "serial/port.h"
#include "serial/port_status.h"
#include "serial/uart_registers.h"

extern "C" {
void FossilEntry();
extern uint8_t fossilOldVector[];  // in the code segment
uint8_t FossilBody(DosRegisters* r);
}

namespace {

namespace fn = fossil::function;
namespace st = fossil::status;
namespace rc = fossil::rate_code;

constexpr uint16_t kBufferSize = 2048;
constexpr uint16_t kHoldAt = kBufferSize * 3 / 4;
constexpr uint16_t kReleaseBelow = kBufferSize / 4;
constexpr uint8_t kDriverRevision = 1;
constexpr char kIdent[] = "TQFOSSIL test FOSSIL driver";

ComPort* port;
uint16_t servedPort;  // FOSSIL port number, 0 = COM1

uint16_t Offset(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

void Say(const char* text) {
    uint16_t n = 0;
    while (text[n] != 0) ++n;
    uint16_t done = 0;
    pc::DosWrite(1, text, n, done);  // standard output
}

bool Digits(const char* text, uint32_t& value) {
    value = 0;
    if (text[0] == 0) return false;
    for (const char* c = text; *c != 0; ++c) {
        if (*c < '0' || *c > '9' || value > 1000000) return false;
        value = value * 10 + static_cast<uint32_t>(*c - '0');
    }
    return true;
}

// Waits with interrupts on, so the UART's interrupt can move the bytes.
void LetTheLineMove() {
    pc::EnableInterrupts();
    pc::IdleWait();
}

uint16_t Status() {
    uint16_t status = static_cast<uint16_t>(st::kAlwaysSet | (PortModemStatus(port) & st::kModemLineBits));
    if (PortCharReady(port)) status |= st::kInputWaiting;
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    if (port->lostCount != 0 || (port->lsrShadow & uart_reg::kLsrOverrun)) {
        status |= st::kInputOverrun;  // told once
        port->lostCount = 0;
        port->lsrShadow = static_cast<uint8_t>(port->lsrShadow & ~uart_reg::kLsrOverrun);
    }
    pc::RestoreInterrupts(saved);
    if (PortOutFree(port) != 0) status |= st::kOutputRoom;
    if (ReadShared(port->outCount) == 0) status |= st::kOutputEmpty;
    return status;
}

void SetRate(uint8_t al) {
    uint8_t parity = 0;
    if ((al & rc::kParityMask) == rc::kParityOdd) parity = 1;
    if ((al & rc::kParityMask) == rc::kParityEven) parity = 2;
    PortSetLine(port, rc::kRates[al >> rc::kShift], parity, static_cast<uint8_t>((al & rc::kDataBitsMask) + 5),
                (al & rc::kTwoStopBits) ? 2 : 1);
}

void SetFlow(uint8_t al) {
    uint8_t software = 0;
    if (al & fossil::flow::kPaceXonXoff) software |= software_flow::kPaceCaller;
    if (al & fossil::flow::kObeyXonXoff) software |= software_flow::kObeyCaller;
    PortSetSoftwareFlow(port, software != 0, kHoldAt, kReleaseBelow, software);
    PortSetHardwareFlow(port, (al & fossil::flow::kCtsRts) != 0, kHoldAt, kReleaseBelow,
                        hardware_flow::kUseRts | hardware_flow::kGateCts);
}

void Info(uint8_t* record) {
    auto word = [record](uint16_t offset, uint16_t value) {
        record[offset] = static_cast<uint8_t>(value);
        record[offset + 1] = static_cast<uint8_t>(value >> 8);
    };
    namespace in = fossil::info;
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    PortBufferCounts(port, inFree, outFree, inUsed, outUsed);
    for (uint16_t i = 0; i < in::kSize; ++i) record[i] = 0;
    word(in::kStructureSize, in::kSize);
    record[in::kInterfaceRevision] = fossil::kRevision;
    record[in::kDriverRevision] = kDriverRevision;
    word(in::kIdent, Offset(kIdent));
    uint16_t data;
    asm("movw %%ds, %w0" : "=r"(data));
    word(in::kIdent + 2, data);
    word(in::kInputSize, kBufferSize);
    word(in::kInputFree, inFree);
    word(in::kOutputSize, kBufferSize);
    word(in::kOutputFree, outFree);
    record[in::kScreenWidth] = 80;
    record[in::kScreenHeight] = 25;
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    PortGetLine(port, baud, parity, dataBits, stopBits, false);
    record[in::kRateCode] = rc::InfoByte(baud, parity, dataBits, stopBits);
}

void Serve(DosRegisters& r) {
    const uint8_t function = static_cast<uint8_t>(r.ax >> 8);
    const uint8_t al = static_cast<uint8_t>(r.ax);
    switch (function) {
    case fn::kSetRate:
        SetRate(al);
        r.ax = Status();
        break;
    case fn::kSendWait:
        while (PortOutFree(port) == 0) LetTheLineMove();
        PortPutChar(port, al);
        r.ax = Status();
        break;
    case fn::kReceiveWait: {
        while (!PortCharReady(port)) LetTheLineMove();
        uint8_t byte = 0;
        PortGetChar(port, byte);
        r.ax = byte;
        break;
    }
    case fn::kStatus:
        r.ax = Status();
        break;
    case fn::kInitialise:
        PortSetDtr(port, true);
        r.ax = fossil::kSignature;
        r.bx = static_cast<uint16_t>((fossil::kRevision << 8) | fossil::kHighestFunctionNeeded);
        break;
    case fn::kDeinitialise:
        break;  // the port stays open for the next program; DTR as it is
    case fn::kSetDtr:
        PortSetDtr(port, al != 0);
        break;
    case fn::kTimerInfo:
        r.ax = 0x121C;  // INT 1Ch, 18 ticks a second
        r.dx = 55;      // ms a tick
        break;
    case fn::kFlushOutput:
        while (ReadShared(port->outCount) != 0 && PortCarrier(port)) LetTheLineMove();
        break;
    case fn::kPurgeOutput:
        PortFlush(port, false, true);
        break;
    case fn::kPurgeInput:
        PortFlush(port, true, false);
        break;
    case fn::kSendNoWait:
        if (PortOutFree(port) == 0) {
            r.ax = 0;
            break;
        }
        PortPutChar(port, al);
        r.ax = 1;
        break;
    case fn::kPeek: {
        uint8_t byte = 0;
        PortPeekChar(port, byte, 1);
        r.ax = PortStatus == 0 ? byte : 0xFFFF;
        break;
    }
    case fn::kFlowControl:
        SetFlow(al);
        break;
    case fn::kCtrlCCheck:
        r.ax = 0;  // not looked for
        break;
    case fn::kWatchdog:
        break;  // never reboots
    case fn::kReadBlock: {
        uint8_t chunk[64];
        uint16_t done = 0;
        while (done < r.cx && PortCharReady(port)) {
            uint16_t n = 0;
            while (n < sizeof chunk && done + n < r.cx && PortCharReady(port)) PortGetChar(port, chunk[n++]);
            dosrt::FarWrite(r.es, static_cast<uint16_t>(r.di + done), chunk, n);
            done = static_cast<uint16_t>(done + n);
        }
        r.ax = done;
        break;
    }
    case fn::kWriteBlock: {
        uint8_t chunk[64];
        uint16_t done = 0;
        while (done < r.cx && PortOutFree(port) != 0) {
            uint16_t n = static_cast<uint16_t>(r.cx - done);
            if (n > sizeof chunk) n = sizeof chunk;
            const uint16_t room = PortOutFree(port);
            if (n > room) n = room;
            dosrt::FarRead(chunk, r.es, static_cast<uint16_t>(r.di + done), n);
            for (uint16_t i = 0; i < n; ++i) PortPutChar(port, chunk[i]);
            done = static_cast<uint16_t>(done + n);
        }
        r.ax = done;
        break;
    }
    case fn::kBreak:
        if (al != 0) PortSendBreak(port);  // the UART driver's break lasts a character
        break;
    case fn::kDriverInfo: {
        uint8_t record[fossil::info::kSize];
        Info(record);
        const uint16_t n = r.cx < fossil::info::kSize ? r.cx : fossil::info::kSize;
        dosrt::FarWrite(r.es, r.di, record, n);
        r.ax = n;
        break;
    }
    default:
        break;  // not offered: the registers come back as they were
    }
}

}  // namespace

// Called by FossilEntry with the caller's registers; 0: served.
extern "C" uint8_t FossilBody(DosRegisters* r) {
    if (r->dx != servedPort) return 1;
    Serve(*r);
    return 0;
}

[[noreturn]] void ProgramMain() {
    uint32_t com = 1, rate = 115200;
    char argument[16];
    if (pc::ArgumentCount() >= 1) {
        pc::GetArgument(1, argument, sizeof argument);
        if (!Digits(argument, com) || com < 1 || com > 4) {
            Say("TQFOSSIL: the port is 1 to 4 (COM1 to COM4)\r\n");
            pc::ExitProgram(1);
        }
    }
    if (pc::ArgumentCount() >= 2) {
        pc::GetArgument(2, argument, sizeof argument);
        if (!Digits(argument, rate) || rate < 300 || rate > 115200) {
            Say("TQFOSSIL: the rate is 300 to 115200\r\n");
            pc::ExitProgram(1);
        }
    }
    if (fossil_port::InstallationSignaturePresent()) {
        Say("TQFOSSIL: a FOSSIL driver is installed already\r\n");
        pc::ExitProgram(1);
    }

    const pc::VectorAddress before = pc::GetInterruptVector(fossil::kInterrupt);
    PortLayerInit();
    UartDriverInit();
    TimerInit();
    servedPort = static_cast<uint16_t>(com - 1);
    PortOpen(port, static_cast<uint8_t>(com - 1), kBufferSize, kBufferSize);
    if (PortStatus != 0) {
        Say("TQFOSSIL: no UART answers for the port\r\n");
        pc::ExitProgram(1);
    }
    PortSetLine(port, static_cast<int32_t>(rate), 0, 8, 1);
    PortClearOptions(port, 0x30);  // resident: never closed

    const uint16_t code = DosCodeSegment();
    dosrt::FarPokeWord(code, Offset(fossilOldVector), static_cast<uint16_t>(before));
    dosrt::FarPokeWord(code, static_cast<uint16_t>(Offset(fossilOldVector) + 2), static_cast<uint16_t>(before >> 16));
    pc::SetInterruptVector(fossil::kInterrupt,
                           (static_cast<uint32_t>(code) << 16) | Offset(reinterpret_cast<const void*>(FossilEntry)));
    Say("TQFOSSIL: FOSSIL driver resident for COM");
    char digit[2] = {static_cast<char>('0' + com), 0};
    Say(digit);
    Say("\r\n");
    dosrt::StayResident(0);
}
