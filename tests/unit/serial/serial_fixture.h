// A fresh virtual PC per test with the serial driver started on it, UARTs
// put on the bus by the test, and a virtual clock stepped explicitly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <deque>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_status.h"
#include "serial/uart_driver.h"

namespace serial_test {

using hostpc::test::UartTestOptions;
using hostpc::test::UartTestPort;

struct ComPlace {
    uint16_t base;
    uint8_t irq;
    uint8_t vector;
};
constexpr ComPlace kCom1{0x3F8, 4, 0x0C};
constexpr ComPlace kCom2{0x2F8, 3, 0x0B};
constexpr ComPlace kCom3{0x3E8, 4, 0x0C};
constexpr ComPlace kCom4{0x2E8, 3, 0x0B};

// One character time at 9600 baud, 8N1: 10 bits.
constexpr uint64_t kCharNs9600 = 10ull * 1000000000ull / 9600;

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostpc::test::ResetMachine();
        PortLayerInit();
        UartDriverInit();
    }

    void TearDown() override {
        for (ComPort*& open : ports_) {
            if (open != nullptr) PortClose(open);
        }
        uarts_.clear();
    }

    UartTestPort& AddUart(uint16_t base, uint8_t irq, const UartTestOptions& options = {}) {
        uarts_.push_back(std::make_unique<UartTestPort>(base, irq, options));
        return *uarts_.back();
    }
    UartTestPort& AddUart(const ComPlace& place, const UartTestOptions& options = {}) {
        return AddUart(place.base, place.irq, options);
    }

    // Opens COM index `com` into a port variable the fixture closes later.
    ComPort*& Open(uint8_t com, uint16_t inSize = 1000, uint16_t outSize = 1000) {
        ports_.push_back(nullptr);
        PortOpen(ports_.back(), com, inSize, outSize);
        return ports_.back();
    }
    // Opens and sets 9600 8N1, as the door kit does.
    ComPort* OpenAt9600(uint8_t com, uint16_t inSize = 1000, uint16_t outSize = 1000) {
        ComPort*& port = Open(com, inSize, outSize);
        EXPECT_EQ(PortStatus, 0) << "open";
        if (port != nullptr) PortSetLine(port, 9600, 0, 8, 1);
        return port;
    }

    // Lets the machine run for `ns` in small steps, serving interrupts.
    static void Run(uint64_t ns) {
        const uint64_t step = kCharNs9600 / 8;
        for (uint64_t done = 0; done < ns; done += step) {
            hostpc::AdvanceClockNs(step);
            hostpc::Pump();
        }
    }
    static void RunChars(uint32_t characters) { Run(characters * kCharNs9600); }

    // One received frame, then the interrupt it raises is served.
    static void Receive(UartTestPort& uart, uint8_t byte, uint8_t errors = hostpc::frame_error::kNone) {
        uart.ReceiveFrame(byte, errors);
        hostpc::Pump();
    }

    std::vector<std::unique_ptr<UartTestPort>> uarts_;
    std::deque<ComPort*> ports_;  // stable addresses: tests hold references
};

inline std::string Bytes(std::initializer_list<uint8_t> list) { return std::string(list.begin(), list.end()); }

}  // namespace serial_test
