// Prints how fast the serial driver moves bytes on the virtual PC: host
// time per byte sent through the output ring and the transmit interrupt,
// and per byte received through the interrupt handler into the input ring.
// The line is unpaced, so the figures are the driver's and the model's own
// cost, not the line's.
#include <chrono>
#include <cstdio>

#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "serial/com_port.h"
#include "serial/port.h"

namespace {

double NsPerByte(std::chrono::steady_clock::duration elapsed, long bytes) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(bytes);
}

}  // namespace

int main() {
    constexpr long kBytes = 200000;
    hostpc::test::ResetMachine();
    PortLayerInit();
    UartDriverInit();
    hostpc::test::UartTestOptions options;
    options.pacing = hostpc::LinePacing::kUnpaced;
    hostpc::test::UartTestPort uart(0x3F8, 4, options);
    ComPort* port = nullptr;
    PortOpen(port, 0, 1000, 1000);
    if (PortStatus != 0) {
        std::printf("open failed: %u\n", PortStatus);
        return 1;
    }
    PortSetLine(port, 115200, 0, 8, 1);

    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kBytes; ++i) {
        if (PortOutFree(port) == 0) PortDrainOut(port, 100);
        PortPutChar(port, static_cast<uint8_t>(i));
    }
    PortDrainOut(port, 100);
    hostpc::Pump();
    auto sent = std::chrono::steady_clock::now() - start;

    start = std::chrono::steady_clock::now();
    long received = 0;
    for (long i = 0; i < kBytes; ++i) {
        uart.ReceiveFrame(static_cast<uint8_t>(i));
        hostpc::Pump();
        uint8_t ch = 0;
        while (PortCharReady(port)) {
            PortGetChar(port, ch);
            ++received;
        }
    }
    auto got = std::chrono::steady_clock::now() - start;

    std::printf("send:    %ld bytes, %zu on the line, %.0f ns a byte\n", kBytes, uart.Transmitted().size(),
                NsPerByte(sent, kBytes));
    std::printf("receive: %ld bytes, %ld read back, %.0f ns a byte\n", kBytes, received, NsPerByte(got, kBytes));
    PortClose(port);
    return 0;
}
