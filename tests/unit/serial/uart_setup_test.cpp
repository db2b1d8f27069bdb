// UART set-up: detection, open and its failures, the COM3/COM4 selection,
// line settings, modem lines, close, the exit step and shared vectors.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/host/virtual_pc.h"
#include "serial/uart_registers.h"
#include "tests/unit/serial/serial_fixture.h"

namespace serial_test {
namespace {

using hostpc::UartVariant;
using namespace port_status;

// Adds nothing to the shared fixture; it gives the set-up tests a suite name of their own.
class UartSetupTest : public SerialTest {};

// ---------------------------------------------------------------------------
TEST_F(UartSetupTest, DetectsTheFourTypesAndNoUart) {
    const struct {
        const char* name;
        bool present;
        UartVariant variant;
        uint8_t type;
    } cases[] = {
        {"8250", true, UartVariant::k8250, uart::kUart8250B},
        {"16450", true, UartVariant::k16450, uart::kUart16450},
        {"16550", true, UartVariant::k16550, uart::kUart16550},
        {"16550A", true, UartVariant::k16550A, uart::kUart16550A},
        {"nothing on the bus", false, UartVariant::k16550A, uart::kNoUart},
    };
    // One table drives both the probe and the open, so the two must agree on which UARTs exist.
    for (const auto& c : cases) {
        uarts_.clear();
        if (c.present) {
            UartTestOptions options;
            options.variant = c.variant;
            AddUart(kCom2, options);
        }
        // The probe runs before any open, so it has to work on the bare port address, without a
        // record.
        EXPECT_EQ(uart::UartType(kCom2.base, true), c.type) << c.name;
        // The probe leaves the FIFO of a 16550A off when it was off.
        if (c.present) {
            EXPECT_FALSE(uarts_.back()->Model().FifoEnabled()) << c.name;
        }
        // An open marks the type-1 UART for the handler, and fails without a UART.
        ComPort*& port = Open(1);
        if (c.present) {
            ASSERT_NE(port, nullptr) << c.name;
            // The mark is true for the first type alone. The other three must not get it.
            EXPECT_EQ(port->uart8250B, c.type == uart::kUart8250B) << c.name;
            PortClose(port);
        } else {
            // A failed open must leave the pointer nil, so a caller can test either the status or
            // the pointer.
            EXPECT_EQ(PortStatus, kNoUart) << c.name;
            EXPECT_EQ(port, nullptr) << c.name;
        }
    }
}

TEST_F(UartSetupTest, AFifoFoundOnStaysOnWithTriggerFourteen) {
    UartTestPort& uart = AddUart(kCom1);
    // Stands for a BBS that left the FIFO on with another trigger level. The open has to change 4
    // into 14 and keep the FIFO running.
    pc::OutPort(kCom1.base + uart_reg::kFifoControl, uart_reg::kFcrOnTrigger4);
    ComPort*& port = Open(0);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(uart.Model().FifoEnabled());
    EXPECT_EQ(uart.Model().ReceiveTriggerLevel(), 14);
}

// ---------------------------------------------------------------------------
TEST_F(UartSetupTest, OpenRefusesBadArgumentsAndLeavesThePortNil) {
    // Buffer sizes from 10 to 65521 are accepted, and the rows try both limits and the values just
    // outside them. A COM index of -1 arrives as 0xFF in the unsigned byte, so one upper limit
    // refuses it as well.
    const struct {
        const char* name;
        uint8_t com;
        uint16_t inSize, outSize;
        uint8_t irqOverride;
        uint16_t status;
    } cases[] = {
        {"input 9", 0, 9, 100, 0, kBadBufferSize},
        {"input 65522", 0, 65522, 100, 0, kBadBufferSize},
        {"output 9", 0, 100, 9, 0, kBadBufferSize},
        {"output 65522", 0, 100, 65522, 0, kBadBufferSize},
        {"smallest", 0, 10, 10, 0, kSuccess},
        {"largest", 0, 65521, 65521, 0, kSuccess},
        {"COM index 8", 8, 100, 100, 0, kBadComIndex},
        {"COM index -1", 0xFF, 100, 100, 0, kBadComIndex},
        {"IRQ 16", 0, 100, 100, 16, kBadIrq},
    };
    AddUart(kCom1);
    for (const auto& c : cases) {
        // Drops the resource override of an earlier case; without this an IRQ of 16 would spoil
        // the opens that follow.
        uart::ResetComTables();
        // An override of 0 in the table means that the case uses the standard resources.
        if (c.irqOverride != 0) PortSetResources(0, 0, c.irqOverride, 0);
        // A pointer that is neither nil nor usable, so a nil afterwards must have come from
        // PortOpen. It is not followed.
        ComPort* port = reinterpret_cast<ComPort*>(0x1);  // PortOpen sets it
        PortOpen(port, c.com, c.inSize, c.outSize);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        EXPECT_EQ(port != nullptr, c.status == kSuccess) << c.name;
        if (port != nullptr) {
            EXPECT_EQ(port->inSize, c.inSize);
            EXPECT_EQ(port->outSize, c.outSize);
            PortClose(port);
        }
    }
}

// With too little heap for the record or a buffer the open fails with 8 and
// gives back whatever it obtained; an open and close leak nothing.
TEST_F(UartSetupTest, NoMemoryReleasesEverythingObtained) {
    AddUart(kCom1);
    // Rounds a size up to whole blocks of 16 bytes: 100 becomes 112 and 200 becomes 208. The
    // limits below have to be computed from these sizes and not from the requested ones.
    auto rounded = [](uint32_t size) { return (size + 15) / 16 * 16; };  // the heap's paragraphs
    const uint32_t record = rounded(sizeof(ComPort));
    const uint32_t in = rounded(100), out = rounded(200);
    // Each refusal leaves one paragraph of 16 bytes too little at a later stage, so the open has
    // nothing, then the record, then the record and the input buffer to give back.
    const struct {
        const char* name;
        uint32_t left;
        uint16_t status;
    } cases[] = {
        {"no room for the record", record - 16, kNoMemory},
        {"no room for the input buffer", record + in - 16, kNoMemory},
        {"no room for the output buffer", record + in + out - 16, kNoMemory},
        {"just enough", record + in + out, kSuccess},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<void*, uint16_t>> taken;
        // Takes blocks until just the wanted amount is free. The size is a 16-bit value, so a
        // large excess goes in steps of 65520, the largest multiple of 16 that fits.
        while (pc::FreeHeapBytes() > c.left) {
            const uint32_t excess = pc::FreeHeapBytes() - c.left;
            const uint16_t size = static_cast<uint16_t>(excess > 65520 ? 65520 : excess);
            void* block = pc::AllocMemory(size);
            ASSERT_NE(block, nullptr) << c.name;
            taken.push_back({block, size});
        }
        // The cases depend on the exact amount; a few bytes more could let an open succeed that
        // has to fail.
        ASSERT_EQ(pc::FreeHeapBytes(), c.left) << c.name;
        ComPort* port = nullptr;
        PortOpen(port, 0, 100, 200);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        EXPECT_EQ(port != nullptr, c.status == kSuccess) << c.name;
        if (port != nullptr) {
            // The open used the whole remainder, so it asked for exactly the three blocks counted
            // above and nothing else.
            EXPECT_EQ(pc::FreeHeapBytes(), 0u) << c.name;
            PortClose(port);
        }
        EXPECT_EQ(pc::FreeHeapBytes(), c.left) << c.name << ": everything given back";
        // Neither a failed open nor a closed port may stay registered, since the exit step would
        // otherwise find a record that has been freed.
        EXPECT_EQ(portRegistry[1], nullptr) << c.name;
        // Returns the filler blocks with the sizes they were taken with, so the next case starts
        // from the full heap.
        for (auto& [block, size] : taken) pc::FreeMemory(block, size);
    }
}

TEST_F(UartSetupTest, AFifthOpenFindsNoFreePort) {
    // The fifth place has a UART as well, so the last open can fail only for want of a free entry.
    const ComPlace places[] = {kCom1, kCom2, kCom3, kCom4, {0x4220, 3, 0x0B}};
    for (const ComPlace& place : places) AddUart(place);
    // Fixes COM3 and COM4 at their standard addresses whatever the machine class, to match the
    // UARTs just added.
    uart::com34AddressMode = uart::kCom34Standard;
    for (uint8_t com = 0; com < 4; ++com) {
        ComPort*& port = Open(com);
        ASSERT_NE(port, nullptr) << int{com};
        // Entries count from 1 and COM indexes from 0. The registry slot and the interrupt slot
        // are separate numbers that run in step here.
        EXPECT_EQ(port->registrySlot, com + 1);
        EXPECT_EQ(port->entrySlot, com + 1);
        EXPECT_EQ(portRegistry[com + 1], port);
    }
    ComPort*& fifth = Open(4);
    EXPECT_EQ(PortStatus, kNoFreePort);
    EXPECT_EQ(fifth, nullptr);
    // Closing the second frees entry 2 for the next open.
    PortClose(ports_[1]);
    EXPECT_EQ(portRegistry[2], nullptr);
    ComPort*& again = Open(4);
    ASSERT_NE(again, nullptr);
    // COM index 4 gets entry 2: a slot is the first free one and is not tied to the COM number.
    EXPECT_EQ(again->registrySlot, 2);
    EXPECT_EQ(again->entrySlot, 2);
}

// ---------------------------------------------------------------------------
// COM3 by the machine class and the selection mode; the selection wins over
// earlier resource overrides for COM3 and COM4.
TEST_F(UartSetupTest, Com3AddressFollowsTheSelection) {
    // Mode 0 always takes the PS/2 address, 1 always the standard one, 2 decides by the BIOS model
    // bytes and 3 leaves the table as it is. The submodel counts as well: model 0xFC with submodel
    // 4 gives 0x3220, with submodel 1 it gives 0x3E8.
    const struct {
        const char* name;
        uint8_t mode;
        uint8_t modelByte, submodel;
        bool override;
        uint16_t base;
        uint8_t irq, vector;
    } cases[] = {
        {"PS/2-class AT, detect", 2, 0xFC, 4, false, 0x3220, 3, 0x0B},
        {"plain AT, detect", 2, 0xFC, 1, false, 0x3E8, 4, 0x0C},
        {"PC, detect", 2, 0xFE, 0, false, 0x3E8, 4, 0x0C},
        {"PS/2 model 50-class, detect", 2, 0xFA, 0, false, 0x3220, 3, 0x0B},
        {"invalid submodel, detect", 2, 0xFA, 0x80, false, 0x3E8, 4, 0x0C},
        {"always PS/2", 0, 0xFE, 0, false, 0x3220, 3, 0x0B},
        {"always standard", 1, 0xFC, 4, false, 0x3E8, 4, 0x0C},
        {"override lost to the selection", 2, 0xFE, 0, true, 0x3E8, 4, 0x0C},
        {"override kept with mode 3", 3, 0xFE, 0, true, 0x2E8, 5, 0x0D},
    };
    for (const auto& c : cases) {
        hostpc::test::MachineOptions machine;
        machine.modelByte = c.modelByte;
        hostpc::test::ResetMachine(machine);
        // The test machine sets no submodel of its own: set the BIOS directly.
        hostpc::ResetBios(machine.startTicks, c.modelByte, c.submodel);
        // The machine has just been reset, so both layers are set up again, the port layer before
        // the driver.
        PortLayerInit();
        UartDriverInit();
        // Set after the initialisation and before the open, because the address is chosen when the
        // port is opened.
        uart::com34AddressMode = c.mode;
        uarts_.clear();
        // The one UART sits at the expected address, so an open that picked the other address
        // would find nothing and fail.
        AddUart(c.base, c.irq);
        // Made before the open, so modes 0 to 2 have the chance to overrule it; 0x2E8 may survive
        // in mode 3 alone.
        if (c.override) PortSetResources(2, 0x2E8, 5, 0x0D);
        ComPort* port = nullptr;
        PortOpen(port, 2, 100, 100);
        ASSERT_EQ(PortStatus, 0) << c.name;
        EXPECT_EQ(port->baseAddress, c.base) << c.name;
        EXPECT_EQ(port->irqNumber, c.irq) << c.name;
        EXPECT_EQ(port->vectorNumber, c.vector) << c.name;
        EXPECT_EQ(pc::GetInterruptVector(c.vector), uart::EntryAddress(1)) << c.name;
        // In the controller's mask register a clear bit lets the interrupt through: bit 4 for IRQ
        // 4, bit 3 for IRQ 3.
        EXPECT_EQ(pc::InPort(pic::kMasterMask) & (1u << c.irq), 0u) << c.name << ": IRQ unmasked";
        PortClose(port);
    }
}

// ---------------------------------------------------------------------------
TEST_F(UartSetupTest, SetLineProgramsDivisorAndFormat) {
    // The divisor is 115200 divided by the rate, rounded down: 33600 gives 3.43 and so 3. The
    // format byte holds the data bits less 5, 0x04 for two stop bits and the parity bits, so 7
    // data bits with even parity make 0x02 + 0x18 = 0x1A. Refused rows must still show 12 and
    // 0x03, the 9600 8N1 that the port was opened with.
    const struct {
        const char* name;
        int32_t baud;
        uint8_t parity, dataBits, stopBits;
        uint16_t status;
        uint16_t divisor;  // on the UART afterwards
        uint8_t lineControl;
    } cases[] = {
        {"slowest", 110, 0, 8, 1, 0, 1047, 0x03},
        {"fastest", 115200, 0, 8, 1, 0, 1, 0x03},
        {"2400 7E1", 2400, 2, 7, 1, 0, 48, 0x1A},
        {"33600 truncates", 33600, 0, 8, 1, 0, 3, 0x03},
        {"56000 truncates", 56000, 0, 8, 1, 0, 2, 0x03},
        {"odd 5 data 2 stop", 300, 1, 5, 2, 0, 384, 0x0C},
        {"mark", 1200, 3, 8, 1, 0, 96, 0x2B},
        {"space", 1200, 4, 6, 1, 0, 96, 0x39},
        {"0 keeps the rate", 0, 2, 7, 2, 0, 12, 0x1E},
        {"109 refused", 109, 0, 7, 1, kBadBaud, 12, 0x03},
        {"115201 refused", 115201, 0, 7, 1, kBadBaud, 12, 0x03},
        {"negative refused", -9600, 0, 7, 1, kBadBaud, 12, 0x03},
        {"parity 5 refused", 9600, 5, 8, 1, kBadLineFormat, 12, 0x03},
        {"4 data bits refused", 9600, 0, 4, 1, kBadLineFormat, 12, 0x03},
        {"9 data bits refused", 9600, 0, 9, 1, kBadLineFormat, 12, 0x03},
        {"3 stop bits refused", 9600, 0, 8, 3, kBadLineFormat, 12, 0x03},
    };
    UartTestPort& uart = AddUart(kCom1);
    for (const auto& c : cases) {
        // A fresh open for each row brings back 9600 8N1, so a row cannot pass on the settings of
        // the row before.
        ComPort* port = OpenAt9600(0);
        ASSERT_NE(port, nullptr);
        PortSetLine(port, c.baud, c.parity, c.dataBits, c.stopBits);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        EXPECT_EQ(uart.Model().Divisor(), c.divisor) << c.name;
        EXPECT_EQ(uart.Model().LineControl(), c.lineControl) << c.name;
        int32_t baud = 0;
        // The value 9 is not valid for any of the three, so an output that PortGetLine did not set
        // would show.
        uint8_t parity = 9, dataBits = 9, stopBits = 9;
        PortGetLine(port, baud, parity, dataBits, stopBits, false);
        if (c.status == 0) {
            // The record returns the requested rate and not the one the divisor produces: 33600
            // reads back as 33600, although divisor 3 really gives 38400.
            EXPECT_EQ(baud, c.baud == 0 ? 9600 : c.baud) << c.name;
            EXPECT_EQ(parity, c.parity) << c.name;
            EXPECT_EQ(dataBits, c.dataBits) << c.name;
            EXPECT_EQ(stopBits, c.stopBits) << c.name;
        } else {
            // A refusal must leave the record as well as the UART alone, or the two would disagree
            // about the line.
            EXPECT_EQ(baud, 9600) << c.name;
            EXPECT_EQ(dataBits, 8) << c.name;
        }
        PortClose(ports_.back());
    }
}

// The record takes the line the UART was left with.
TEST_F(UartSetupTest, OpenReadsTheLineFromTheUart) {
    // The open works backwards from the registers: divisor 12 gives 115200 / 12 = 9600, and a
    // divisor of 0 is reported as 115200 instead of dividing by it. Format 0x13 has the even bit
    // but not the enable bit 0x08, so it counts as no parity.
    const struct {
        const char* name;
        uint16_t divisor;
        uint8_t lineControl;
        int32_t baud;
        uint8_t parity, dataBits, stopBits;
    } cases[] = {
        {"divisor 0", 0, 0x03, 115200, 0, 8, 1},
        {"19200 8N1", 6, 0x03, 19200, 0, 8, 1},
        {"odd", 12, 0x0A, 9600, 1, 7, 1},
        {"even 2 stop", 12, 0x1F, 9600, 2, 8, 2},
        {"mark", 12, 0x2B, 9600, 3, 8, 1},
        {"space", 12, 0x38, 9600, 4, 5, 1},
        {"even bit without enable is none", 12, 0x13, 9600, 0, 8, 1},
    };
    AddUart(kCom1);
    for (const auto& c : cases) {
        // The latch bit must be on first, because the divisor bytes share their addresses with the
        // data and interrupt-enable registers. The last write sets the format and switches the
        // latch off again.
        pc::OutPort(kCom1.base + uart_reg::kLineControl, uart_reg::kLcrDivisorLatch);
        pc::OutPort(kCom1.base + uart_reg::kDivisorLow, static_cast<uint8_t>(c.divisor & 0xFF));
        pc::OutPort(kCom1.base + uart_reg::kDivisorHigh, static_cast<uint8_t>(c.divisor >> 8));
        pc::OutPort(kCom1.base + uart_reg::kLineControl, c.lineControl);
        ComPort*& port = Open(0);
        ASSERT_NE(port, nullptr);
        int32_t baud = 0;
        uint8_t parity = 9, dataBits = 9, stopBits = 9;
        PortGetLine(port, baud, parity, dataBits, stopBits, false);
        EXPECT_EQ(baud, c.baud) << c.name;
        EXPECT_EQ(parity, c.parity) << c.name;
        EXPECT_EQ(dataBits, c.dataBits) << c.name;
        EXPECT_EQ(stopBits, c.stopBits) << c.name;
        // The port has to be closed before the next round writes its divisor and format straight
        // to the UART.
        PortClose(port);
    }
}

// A UART the BBS left with its divisor latch switched in: the open's
// interrupt-enable writes reach the interrupt-enable register, not the
// divisor, and the port sends and receives under interrupt.
TEST_F(UartSetupTest, OpenWorksOnAUartLeftWithTheDivisorLatchOn) {
    UartTestPort& uart = AddUart(kCom1);
    // Leaves the latch on together with a valid 8N1 format, so the open has to clear the one
    // without losing the other.
    pc::OutPort(kCom1.base + uart_reg::kLineControl, uart_reg::kLcrDivisorLatch | 0x03);
    pc::OutPort(kCom1.base + uart_reg::kDivisorLow, 12);  // 9600
    pc::OutPort(kCom1.base + uart_reg::kDivisorHigh, 0);
    ComPort*& port = Open(0);
    ASSERT_NE(port, nullptr);
    // With the latch still on, an interrupt-enable value of 01h would land in the divisor's high
    // byte and turn 12 into 268, about 430 baud.
    EXPECT_EQ(uart.Model().BaudRate(), 9600u) << "the divisor is as it was";
    EXPECT_EQ(uart.Model().LineControl() & uart_reg::kLcrDivisorLatch, 0);
    // Sending and receiving run at the same time, and both depend on the interrupt-enable register
    // really having been written.
    for (char ch : std::string("ok")) PortPutChar(port, static_cast<uint8_t>(ch));
    uart.Send("hi");
    Run(10 * kCharNs9600);
    EXPECT_EQ(uart.TransmittedText(), "ok");
    uint8_t a = 0, b = 0;
    PortGetChar(port, a);
    PortGetChar(port, b);
    EXPECT_EQ(std::string() + char(a) + char(b), "hi");
}

// ---------------------------------------------------------------------------
// DTR and RTS as the BBS left them survive the open; the close keeps or drops
// them by the options.
TEST_F(UartSetupTest, ModemLinesAcrossOpenAndClose) {
    using hostpc::uart_mcr::kDtr;
    using hostpc::uart_mcr::kOut2;
    using hostpc::uart_mcr::kRts;
    // The mask names the options that are cleared before the close. With 0x30 cleared, DTR and RTS
    // stay as they are and OUT2 goes off. With nothing cleared both lines drop. With 0x20 alone
    // cleared, the saved lines come back, OUT2 included.
    const struct {
        const char* name;
        uint8_t leftByBbs;
        uint16_t clearMask;
        bool dtrAfterClose, rtsAfterClose, out2AfterClose;
    } cases[] = {
        {"door's close keeps both", kDtr | kRts | kOut2, 0x30, true, true, false},
        {"door's close keeps DTR alone", kDtr, 0x30, true, false, false},
        {"default close drops both", kDtr | kRts | kOut2, 0x00, false, false, false},
        {"restore without drop gives the BBS's lines back", kDtr | kOut2, 0x20, true, false, true},
    };
    for (const auto& c : cases) {
        uarts_.clear();
        UartTestOptions options;
        // The modem control value the UART starts with, in place of one written by a BBS.
        options.modemControl = c.leftByBbs;
        UartTestPort& uart = AddUart(kCom1, options);
        // Taken before the open, to compare with the vector that the close puts back.
        const pc::VectorAddress before = pc::GetInterruptVector(kCom1.vector);
        ComPort*& port = Open(0);
        ASSERT_NE(port, nullptr) << c.name;
        EXPECT_EQ(uart.Dtr(), (c.leftByBbs & kDtr) != 0) << c.name;
        EXPECT_EQ(uart.Rts(), (c.leftByBbs & kRts) != 0) << c.name;
        // On a PC, OUT2 connects the UART's interrupt to the bus, so the open must switch it on
        // even where the BBS had left it off.
        EXPECT_TRUE(uart.Out2()) << c.name;
        bool dtr = false, rts = false;
        // Both flags start as false, and the rows with a line on show that the call really sets
        // them.
        PortGetModemLines(port, dtr, rts);
        EXPECT_EQ(dtr, (c.leftByBbs & kDtr) != 0) << c.name;
        EXPECT_EQ(rts, (c.leftByBbs & kRts) != 0) << c.name;
        EXPECT_EQ(pc::GetInterruptVector(kCom1.vector), uart::EntryAddress(1)) << c.name;
        // The options take effect at the close, so they must be changed while the port is still
        // open.
        PortClearOptions(port, c.clearMask);
        PortClose(port);
        // PortClose sets the caller's pointer to nil, so it cannot be used again by mistake.
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(uart.Dtr(), c.dtrAfterClose) << c.name;
        EXPECT_EQ(uart.Rts(), c.rtsAfterClose) << c.name;
        EXPECT_EQ(uart.Out2(), c.out2AfterClose) << c.name;
        // The vector goes back in every row, whatever the options say about the modem lines.
        EXPECT_EQ(pc::GetInterruptVector(kCom1.vector), before) << c.name;
        // A set bit blocks the interrupt, so a late one from the UART no longer reaches the
        // processor.
        EXPECT_NE(pc::InPort(pic::kMasterMask) & (1u << kCom1.irq), 0u) << c.name << ": IRQ left masked";
    }
}

TEST_F(UartSetupTest, SetDtrAndSetRtsKeepTheOtherLine) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort*& port = Open(0);
    ASSERT_NE(port, nullptr);
    // The steps build on each other: each starts from the lines the one before left, beginning
    // with both on. Together they move each line with the other one on and off.
    const struct {
        bool setDtr;  // else RTS
        bool on;
        bool dtr, rts;
    } steps[] = {
        {true, false, false, true}, {false, false, false, false}, {true, true, true, false},
        {false, true, true, true},
    };
    for (const auto& s : steps) {
        if (s.setDtr) {
            PortSetDtr(port, s.on);
        } else {
            PortSetRts(port, s.on);
        }
        EXPECT_EQ(uart.Dtr(), s.dtr);
        EXPECT_EQ(uart.Rts(), s.rts);
        // All three bits share one register. A call that wrote only its own line would switch OUT2
        // off and so stop the port's interrupts.
        EXPECT_TRUE(uart.Out2());
    }
}

TEST_F(UartSetupTest, OpenLineSetsLineAndLinesOrUndoesTheOpen) {
    UartTestPort& uart = AddUart(kCom1);
    const pc::VectorAddress before = pc::GetInterruptVector(kCom1.vector);
    // The two option values differ in bit 0x40, which decides whether the lines are raised or
    // dropped. A rate of 50 lies below the lowest accepted rate of 110.
    const struct {
        const char* name;
        int32_t baud;
        uint16_t options;
        uint16_t status;
        bool raised;
    } cases[] = {
        {"raise", 2400, 0x0077, 0, true},
        {"drop", 2400, 0x0037, 0, false},
        {"bad rate undoes", 50, 0x0077, kBadBaud, false},
    };
    for (const auto& c : cases) {
        ComPort* port = nullptr;
        PortOpenLine(port, 0, c.baud, 0, 8, 1, 100, 100, c.options);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        // The port was already open when the rate was refused, so everything the open did must be
        // taken back: pointer, registry entry and vector.
        if (c.status != 0) {
            EXPECT_EQ(port, nullptr) << c.name;
            EXPECT_EQ(portRegistry[1], nullptr) << c.name;
            EXPECT_EQ(pc::GetInterruptVector(kCom1.vector), before) << c.name;
            // There is no port to check or close in this case.
            continue;
        }
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->options, c.options) << c.name;
        EXPECT_EQ(uart.Model().Divisor(), 115200 / c.baud) << c.name;
        EXPECT_EQ(uart.Dtr(), c.raised) << c.name;
        EXPECT_EQ(uart.Rts(), c.raised) << c.name;
        // With these options cleared the close leaves DTR and RTS up after the first case, so the
        // next case shows that the open itself drops them.
        PortClearOptions(port, 0x30);
        PortClose(port);
    }
    // After the undone open a new open gets entry 1 again.
    ComPort*& port = Open(0);
    // Entry 1 must be free again; an undone open that kept its interrupt entry would push this one
    // to entry 2.
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->entrySlot, 1);
}

// ---------------------------------------------------------------------------
// Two ports on one IRQ and vector: the later takes the interrupt; closing in
// reverse order puts back the vector that was there first.
TEST_F(UartSetupTest, SharedVectorIsChainedBackOnClose) {
    AddUart(kCom1);
    AddUart(kCom3);
    // Puts COM3 at its standard address, where it shares IRQ 4 and vector 0x0C with COM1.
    uart::com34AddressMode = uart::kCom34Standard;
    const pc::VectorAddress bios = pc::GetInterruptVector(0x0C);
    ComPort*& first = Open(0);
    ComPort*& second = Open(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // What the second open found and saved is the first port's handler, and its close has to put
    // exactly that back.
    EXPECT_EQ(second->savedUart.vector, uart::EntryAddress(1));
    EXPECT_EQ(pc::GetInterruptVector(0x0C), uart::EntryAddress(2));
    PortClearOptions(second, 0x30);
    // The order matters because each close puts back what its own open found: first the handler of
    // entry 1, then the BIOS vector.
    PortClose(second);
    EXPECT_EQ(pc::GetInterruptVector(0x0C), uart::EntryAddress(1));
    PortClearOptions(first, 0x30);
    PortClose(first);
    EXPECT_EQ(pc::GetInterruptVector(0x0C), bios);
}

// ---------------------------------------------------------------------------
// At program exit, also after a fatal error, every open port is closed.
TEST_F(UartSetupTest, ExitStepClosesEveryOpenPort) {
    AddUart(kCom1);
    AddUart(kCom2);
    const pc::VectorAddress com1Vector = pc::GetInterruptVector(kCom1.vector);
    const pc::VectorAddress com2Vector = pc::GetInterruptVector(kCom2.vector);
    // Runs the lambda as a whole program and returns its exit code, so the exit step takes place
    // before the checks below.
    const int code = hostpc::test::RunProgram([] {
        ComPort* a = nullptr;
        ComPort* b = nullptr;
        PortOpen(a, 0, 100, 100);
        PortOpen(b, 1, 100, 100);
        // Ends the program with both ports open. Their pointers are locals of the lambda, so the
        // exit step has to find the records through the registry.
        pc::ExitProgram(5);  // as a file error ends the program
    });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(pc::GetInterruptVector(kCom1.vector), com1Vector);
    EXPECT_EQ(pc::GetInterruptVector(kCom2.vector), com2Vector);
    // Entries count from 1, hence the loops that include the upper limit. Both the registry and
    // the interrupt entries must be free again.
    for (uint8_t entry = 1; entry <= kRegistryEntries; ++entry) EXPECT_EQ(portRegistry[entry], nullptr);
    for (uint8_t entry = 1; entry <= uart::kInterruptEntries; ++entry) EXPECT_FALSE(uart::entryInUse[entry]);
}

// Two ports on one vector are closed at exit newest first, whatever
// registry entries they hold, so the BIOS's vector is the one put back last
// and none is left pointing into the ended program.
TEST_F(UartSetupTest, ExitStepGivesASharedVectorBackToTheBios) {
    AddUart(kCom1);
    AddUart(kCom2);
    AddUart(kCom3);
    const pc::VectorAddress bios = pc::GetInterruptVector(0x0C);
    // In the second case COM2 takes entry 1, COM1 entry 2, and COM3 then the entry 1 that COM2
    // gave up. Closing by entry number from the top would close COM1 first, and COM3 would then
    // put back COM1's handler instead of the BIOS vector.
    const struct {
        const char* name;
        bool reuseALowerEntry;  // COM3 opened last, into the entry a closed COM2 left
    } cases[] = {{"opened in registry order", false}, {"the newest in a lower entry", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Static, so that the lambda below can read it without a capture.
        static bool reuse;
        reuse = c.reuseALowerEntry;
        const int code = hostpc::test::RunProgram([] {
            PortLayerInit();  // each run's exit step
            UartDriverInit();
            uart::com34AddressMode = uart::kCom34Standard;
            ComPort* com1 = nullptr;
            ComPort* com2 = nullptr;
            ComPort* com3 = nullptr;
            // Opened first and closed after COM1 is open, which leaves a hole at entry 1 below
            // COM1.
            if (reuse) PortOpen(com2, 1, 100, 100);
            PortOpen(com1, 0, 100, 100);
            if (reuse) PortClose(com2);
            PortOpen(com3, 2, 100, 100);
            // Confirms that the case really has the intended layout before the exit step is put to
            // the test.
            EXPECT_EQ(com3->registrySlot, reuse ? 1 : 2);
            PortClearOptions(com1, 0x30);  // as the door does
            PortClearOptions(com3, 0x30);
            pc::ExitProgram(3);
        });
        EXPECT_EQ(code, 3);
        // Also makes sure that the second round starts from the BIOS vector, as the first one did.
        EXPECT_EQ(pc::GetInterruptVector(0x0C), bios);
    }
}

// ---------------------------------------------------------------------------
TEST_F(UartSetupTest, BreakHoldsTheLineAndRestoresTheFormat) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    // Holds the line in the break state and returns when the break is over, so both results can be
    // checked at once.
    PortSendBreak(port);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(uart.Breaks(), 1u);
    // The break is a bit in the line control register; the 8N1 format beside it must come through
    // and the bit must be off again.
    EXPECT_EQ(uart.Model().LineControl(), 0x03);
}

TEST_F(UartSetupTest, SaveAndRestoreGiveTheUartBack) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    UartState state{};
    PortSaveUart(port, state);
    // At 9600 the divisor is 12, which fits in the low byte and leaves the high byte 0.
    EXPECT_EQ(state.divisorLow, 12);
    EXPECT_EQ(state.divisorHigh, 0);
    EXPECT_EQ(state.lcr, 0x03);
    EXPECT_EQ(state.vector, uart::EntryAddress(1));
    // Changes everything that was saved about the line: 300 baud needs divisor 384, or 0x180, so
    // both divisor bytes differ, as does the format.
    PortSetLine(port, 300, 2, 7, 2);
    PortRestoreUart(port, state);
    EXPECT_EQ(uart.Model().Divisor(), 12);
    EXPECT_EQ(uart.Model().LineControl(), 0x03);
    // The saved vector was the port's own handler, so the restore must leave the open port
    // connected to its interrupt.
    EXPECT_EQ(pc::GetInterruptVector(kCom1.vector), uart::EntryAddress(1));
}

// An IRQ of the second controller opens the cascade and sets option 0x1000.
TEST_F(UartSetupTest, SecondControllerIrqUnmasksCascade) {
    UartTestPort& uart = AddUart(0x3F8, 10);
    // Masks the cascade line first, so that a clear bit after the open is the driver's work and
    // not the machine's starting state.
    pc::OutPort(pic::kMasterMask, static_cast<uint8_t>(pc::InPort(pic::kMasterMask) | pic::kCascadeBit));
    // IRQ 10 is the third line of the second controller, whose vectors start at 0x70: 0x70 + (10 -
    // 8) = 0x72.
    PortSetResources(0, 0, 10, 0x72);
    ComPort*& port = Open(0);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(port->options & port_option::kSecondController, 0);
    // IRQ 10 is bit 10 - 8 = 2 in the second controller's own mask.
    EXPECT_EQ(pc::InPort(pic::kSlaveMask) & (1u << 2), 0u);
    EXPECT_EQ(pc::InPort(pic::kMasterMask) & pic::kCascadeBit, 0u);
    EXPECT_EQ(pc::GetInterruptVector(0x72), uart::EntryAddress(1));
    // Each byte raises its own interrupt, which needs the end of interrupt
    // at both controllers to let the next one in.
    for (char c : std::string("abc")) Receive(uart, static_cast<uint8_t>(c));
    EXPECT_EQ(port->inCount, 3);
    // Asks for every option to be cleared, yet the second-controller bit stays. It records a fact
    // about the hardware, and without it the driver would treat IRQ 10 as a line of the first
    // controller.
    PortClearOptions(port, 0xFFFF);
    EXPECT_EQ(port->options, port_option::kSecondController);
}

}  // namespace
}  // namespace serial_test
