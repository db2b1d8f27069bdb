// Which kind of port the start-up opens: the command line's switch, the node
// configuration's base address "FOSSIL", or the UART, with the host's FOSSIL
// taken when no UART answers; and the refusals when the one asked for is
// not there. Seen at the UART (its rate, its lines) and in what the console
// was told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/lifecycle/command_line.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "serial/port.h"

namespace {

using hostpc::test::UartTestOptions;
using hostpc::test::UartTestPort;

enum class Outcome { kUart, kFossil, kRefused };

struct KindCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* baseAddressText;
    bool uartOnBus;    // the program may program the UART itself
    bool fossil;       // the virtual PC's FOSSIL serves COM1
    Outcome outcome;
    const char* said;  // for a refusal: what the console shows after the code line
};

const KindCase kCases[] = {
    {"a UART, and a FOSSIL beside it: the UART", {"1"}, "", true, true, Outcome::kUart, ""},
    {"no UART but a FOSSIL: the FOSSIL", {"1"}, "", false, true, Outcome::kFossil, ""},
    {"neither: the UART's refusal", {"1"}, "", false, false, Outcome::kRefused, " Failed to open port: 8906"},
    {"/FOSSIL with a UART there too", {"1", "/FOSSIL"}, "", true, true, Outcome::kFossil, ""},
    {"/fossil before the node number", {"/fossil", "1"}, "", true, true, Outcome::kFossil, ""},
    {"/FOSSIL and no driver", {"1", "/FOSSIL"}, "", true, false, Outcome::kRefused,
     " No FOSSIL driver answers for COM1 (INT 14h function 04h)."},
    {"the configuration names the FOSSIL", {"1"}, "FOSSIL", true, true, Outcome::kFossil, ""},
    {"in either case", {"1"}, "fossil", true, true, Outcome::kFossil, ""},
    {"only the word", {"1"}, "FOSSI", true, true, Outcome::kUart, ""},
    {"the configuration's FOSSIL missing", {"1"}, "FOSSIL", true, false, Outcome::kRefused,
     " Load the FOSSIL driver before the door, or run the door on a UART."},
    {"/UART over the configuration", {"1", "/UART"}, "FOSSIL", true, true, Outcome::kUart, ""},
    {"/UART with no UART: no FOSSIL in its place", {"1", "/UART"}, "", false, true, Outcome::kRefused,
     " Failed to open port: 8906"},
    {"the last switch counts", {"1", "/FOSSIL", "/UART"}, "", true, true, Outcome::kUart, ""},
    {"an address is still an address", {"1"}, "$3F8", true, true, Outcome::kUart, ""},
};

class PortKindTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tqportkind-XXXXXX";
        root_ = mkdtemp(pattern);
        ASSERT_FALSE(root_.empty());
        std::system(("mkdir -p " + root_ + "/BBS").c_str());
    }
    void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

    void WriteRecords(const char* baseAddressText) {
        NodeConfig config;
        config.setDropFileDir("C:\\BBS");
        config.setCaptureDir("C:\\BBS");
        config.setComPort(1);
        config.setBaseAddressText(baseAddressText);
        DoorInfo info;
        info.setUserName("Test Caller");
        info.setGraphics("ANS");
        info.setBaudRate(2400);
        info.setTimeLeftSecs(600);
        Write("BBS/CONFIG.1", config.bytes, NodeConfig::kSize);
        Write("BBS/TQDOOR.1", info.bytes, DoorInfo::kSize);
    }
    void Write(const std::string& name, const uint8_t* bytes, size_t size) {
        std::ofstream(root_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes), size);
    }

    std::string root_;
};

TEST_F(PortKindTest, KindPerSwitchConfigurationAndHost) {
    for (const KindCase& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteRecords(c.baseAddressText);
        hostpc::test::MachineOptions machine;
        machine.driveC = root_;
        hostpc::test::ResetMachine(machine);
        hostpc::test::SetArguments(c.arguments);
        hostpc::test::SetEnvironment("SYSTEM", "C:\\BBS\\");
        UartTestOptions options;
        options.modemControl = 0;  // DTR low: whoever opens the port raises it
        options.onBus = c.uartOnBus;
        options.fossilPort = c.fossil ? 0 : -1;
        auto uart = std::make_unique<UartTestPort>(0x3F8, 4, options);
        ResetDoorState();

        bool started = false;
        PortKind kind = PortKind::kUart;
        uint32_t rate = 0;
        const int code = hostpc::test::RunProgram([&] {
            PortLayerInit();
            UartDriverInit();
            TimerInit();
            DoorKitInit();
            started = true;
            kind = door.portKind;
            rate = uart->Model().BaudRate();
            ShutdownAndExit();
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(started, c.outcome != Outcome::kRefused);
        if (c.outcome == Outcome::kRefused) {
            EXPECT_NE(hostpc::test::ConsoleTranscript().find(c.said), std::string::npos)
                << hostpc::test::ConsoleTranscript();
        } else {
            EXPECT_EQ(kind, c.outcome == Outcome::kFossil ? PortKind::kFossil : PortKind::kUart);
            // The session's rate reached the UART either way (2400 has a
            // FOSSIL rate code), and the caller was left connected.
            EXPECT_EQ(rate, 2400u);
            EXPECT_TRUE(uart->Dtr());
            EXPECT_EQ(uart->DtrDrops(), 0u);
        }
        uart.reset();
    }
}

// The door's own arguments are what is left with the switches taken out.
TEST(DoorCommandLine, SwitchesAnywhereAreNotArguments) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> positional;
        PortSwitch given;
    };
    const Case cases[] = {
        {{"1", "C:\\STATS"}, {"1", "C:\\STATS"}, PortSwitch::kNone},
        {{"1", "C:\\STATS", "/FOSSIL"}, {"1", "C:\\STATS"}, PortSwitch::kFossil},
        {{"/uart", "7"}, {"7"}, PortSwitch::kUart},
        {{"1", "/Fossil", "C:\\STATS"}, {"1", "C:\\STATS"}, PortSwitch::kFossil},
        // Only the two words are switches.
        {{"1", "/FOSSILS", "-FOSSIL", "/F"}, {"1", "/FOSSILS", "-FOSSIL", "/F"}, PortSwitch::kNone},
        {{"/FOSSIL"}, {}, PortSwitch::kFossil},
    };
    for (const Case& c : cases) {
        hostpc::test::ResetMachine();
        hostpc::test::SetArguments(c.arguments);
        ASSERT_EQ(DoorArgumentCount(), c.positional.size());
        for (size_t i = 0; i < c.positional.size(); ++i) {
            char value[64];
            GetDoorArgument(static_cast<uint8_t>(i + 1), value, sizeof value);
            EXPECT_EQ(std::string(value), c.positional[i]);
        }
        char past[8] = "x";
        GetDoorArgument(static_cast<uint8_t>(c.positional.size() + 1), past, sizeof past);
        EXPECT_STREQ(past, "");
        EXPECT_EQ(PortSwitchGiven(), c.given);
    }
}

}  // namespace
