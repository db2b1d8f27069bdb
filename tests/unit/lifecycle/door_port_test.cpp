// The start-up's and the shutdown's use of the serial port, seen at the UART:
// which address is opened for the node configuration's overrides, the line
// the session runs on, and the modem lines the caller is left with. An
// end-to-end run cannot see the UART's registers; these tests can.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/counted_string.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "serial/port.h"
#include "serial/uart_driver.h"

namespace {

using hostpc::test::UartTestPort;

constexpr uint8_t kLcr8N1 = 0x03;  // 8 data bits, no parity, 1 stop bit, DLAB off

struct PortCase {
    const char* name;
    uint8_t comPort;
    const char* baseAddressText;
    uint8_t irqOverride;
    const char* vectorText;
    uint8_t vector;     // the vector the session's port hooks
    uint16_t uartBase;  // where the test puts the UART
    uint8_t uartIrq;
    int32_t baudRate;
    bool opens;  // false: the open finds no UART and the run ends
};

const PortCase kCases[] = {
    {"COM2 with the driver's defaults", 2, "", 0, "", 0x0B, 0x2F8, 3, 19200, true},
    {"COM1 moved by a hexadecimal address", 1, "$2E8", 3, "", 0x0C, 0x2E8, 3, 38400, true},
    {"COM1 moved by a decimal address", 1, "760", 3, "", 0x0C, 0x2F8, 3, 2400, true},
    {"address without its $ keeps the default", 1, "2F8", 3, "", 0x0C, 0x2F8, 3, 9600, false},
    // The vector named in the configuration is the one hooked.
    {"COM1 on IRQ 3 with its vector named", 1, "", 3, "11", 0x0B, 0x3F8, 3, 9600, true},
    {"a vector named in hexadecimal", 1, "", 3, "$0B", 0x0B, 0x3F8, 3, 9600, true},
    {"a vector taken to its low 8 bits", 2, "", 4, "268", 0x0C, 0x2F8, 4, 9600, true},
};

class DoorPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tqdoorport-XXXXXX";
        root_ = mkdtemp(pattern);
        ASSERT_FALSE(root_.empty());
        std::system(("mkdir -p " + root_ + "/BBS").c_str());
    }
    void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

    void WriteRecords(const PortCase& c) {
        NodeConfig config;
        config.setDropFileDir("C:\\BBS");
        config.setCaptureDir("C:\\BBS");
        config.setComPort(c.comPort);
        config.setBaseAddressText(c.baseAddressText);
        config.setIrqOverride(c.irqOverride);
        config.setVectorText(c.vectorText);
        DoorInfo info;
        info.setUserName("Test Caller");
        info.setGraphics("ANS");
        info.setBaudRate(c.baudRate);
        info.setTimeLeftSecs(600);
        Write("BBS/CONFIG.1", config.bytes, NodeConfig::kSize);
        Write("BBS/TQDOOR.1", info.bytes, DoorInfo::kSize);
    }

    void Write(const std::string& name, const uint8_t* bytes, size_t size) {
        std::ofstream(root_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes), size);
    }

    std::string root_;
};

TEST_F(DoorPortTest, SessionLineAndModemLinesPerConfiguration) {
    for (const PortCase& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteRecords(c);
        hostpc::test::MachineOptions options;
        options.driveC = root_;
        hostpc::test::ResetMachine(options);
        hostpc::test::SetArguments({"1"});
        hostpc::test::SetEnvironment("SYSTEM", "C:\\BBS\\");
        // The BBS hands the line over with DTR low, so the door's own
        // raising of DTR is what the test sees.
        hostpc::test::UartTestOptions uartOptions;
        uartOptions.modemControl = 0;
        auto uart = std::make_unique<UartTestPort>(c.uartBase, c.uartIrq, uartOptions);
        ResetDoorState();

        const pc::VectorAddress otherVector = pc::GetInterruptVector(c.vector == 0x0B ? 0x0C : 0x0B);
        bool started = false;
        int code = hostpc::test::RunProgram([&] {
            PortLayerInit();
            UartDriverInit();
            TimerInit();
            DoorKitInit();
            started = true;
            // The session's line, as the door runs on it.
            EXPECT_EQ(uart->Model().BaudRate(), static_cast<uint32_t>(c.baudRate));
            EXPECT_EQ(uart->Model().LineControl(), kLcr8N1);
            EXPECT_TRUE(uart->Dtr());
            EXPECT_TRUE(uart->Rts());
            // Hooked: the named vector leads to the driver's entry, the
            // other COM vector is as the BIOS left it.
            EXPECT_EQ(pc::GetInterruptVector(c.vector), uart::EntryAddress(1));
            EXPECT_EQ(pc::GetInterruptVector(c.vector == 0x0B ? 0x0C : 0x0B), otherVector);
            ShutdownAndExit();
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(started, c.opens);
        if (c.opens) {
            // Across the reopen and the close at the end the caller stays
            // connected: DTR never dropped once raised.
            EXPECT_TRUE(uart->Dtr());
            EXPECT_TRUE(uart->Rts());
            EXPECT_EQ(uart->DtrDrops(), 0u);
            EXPECT_EQ(door.port, nullptr);
        } else {
            EXPECT_NE(hostpc::test::ConsoleTranscript().find(" Failed to open port: 8906"), std::string::npos)
                << hostpc::test::ConsoleTranscript();
        }
        uart.reset();
    }
}

}  // namespace
