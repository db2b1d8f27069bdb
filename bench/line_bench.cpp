// Prints how busy the virtual PC's UART transmitter stays while the serial
// driver has output queued, on a paced line: the fraction of character times
// in which a frame is on the line, from the first frame's start to the last
// frame's end. With the real clock this measures how promptly the machine
// delivers each transmit interrupt (the next byte must be in the holding
// register before the byte in the shift register ends); the virtual clock
// gives the ideal for comparison. Asserts nothing.
#include <cstdio>
#include <cstdlib>

#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "serial/com_port.h"
#include "serial/port.h"

namespace {

struct Figures {
    long bytes = 0;
    double utilisation = 0;
    double worstGapUs = 0;
    long gaps = 0;  // character times with the line idle in between
};

Figures Measure(bool virtualClock, int32_t baud, long count) {
    hostpc::test::MachineOptions machine;
    machine.virtualClock = virtualClock;
    hostpc::test::ResetMachine(machine);
    PortLayerInit();
    UartDriverInit();
    hostpc::test::UartTestPort uart(0x3F8, 4);
    ComPort* port = nullptr;
    PortOpen(port, 0, 1000, 1000);
    Figures f;
    if (PortStatus != 0) {
        std::printf("open failed: %u\n", PortStatus);
        return f;
    }
    PortSetLine(port, baud, 0, 8, 1);
    for (long i = 0; i < count; ++i) {
        if (PortOutFree(port) == 0) PortDrainOut(port, 100);  // as the kit does
        PortPutChar(port, static_cast<uint8_t>('0' + i % 64));
    }
    PortDrainOut(port, 100);
    while (!uart.Model().TransmitterIdle()) hostpc::WaitUntil(hostpc::NowNs() + uart.Model().CharacterTimeNs());
    const uint64_t ct = uart.Model().CharacterTimeNs();  // before the close puts the old rate back
    PortClose(port);

    const auto& sent = uart.Transmitted();
    f.bytes = static_cast<long>(sent.size());
    if (sent.size() < 2) return f;
    const uint64_t start = sent.front().atNs - ct;
    const uint64_t end = sent.back().atNs;
    f.utilisation = static_cast<double>(sent.size() * ct) / static_cast<double>(end - start);
    for (size_t i = 1; i < sent.size(); ++i) {
        const int64_t gap = static_cast<int64_t>(sent[i].atNs - sent[i - 1].atNs) - static_cast<int64_t>(ct);
        if (gap > 0) ++f.gaps;
        if (static_cast<double>(gap) / 1000.0 > f.worstGapUs) f.worstGapUs = static_cast<double>(gap) / 1000.0;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 20000;
    const int32_t rates[] = {115200, 38400, 2400};
    for (int32_t baud : rates) {
        const long n = baud == 2400 ? count / 40 : count;
        for (bool virtualClock : {false, true}) {
            const Figures f = Measure(virtualClock, baud, n);
            std::printf("%6d baud, %-7s clock: %6ld bytes, line busy %.4f%% of the time, %ld gaps, worst gap %.1f us\n",
                        baud, virtualClock ? "virtual" : "real", f.bytes, 100.0 * f.utilisation, f.gaps,
                        f.worstGapUs);
        }
    }
    return 0;
}
