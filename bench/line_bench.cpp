// How busy a paced COM port line stays while the serial driver has output
// queued, two ways:
//
// - at the UART on the virtual clock: the fraction of character times in
//   which a frame is on the line, from the first frame's start to the last
//   frame's end, by the machine's own clock (the ideal, for comparison);
// - at the far side of a real line (a socket pair handed over as fd:N, real
//   clock): the line time of the bytes against the time from the first
//   byte's arrival to the last's, and the reads it took. This is what a
//   caller sees: every byte must leave as fast as the line would carry it
//   (goal: at least 99.5 % busy) in at most one write a millisecond.
//
// Prints figures (medians of RUNS runs); asserts nothing.
// Usage: line_bench [BYTES] [RUNS]
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/pic_model.h"
#include "platform/host/serial_line.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "serial/com_port.h"
#include "serial/port.h"

namespace {

constexpr double kGoalBusy = 0.995;

uint64_t HostNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sends `count` bytes as the kit does: into the ring, draining when it is full.
uint64_t SendThroughDriver(int32_t baud, long count, const hostpc::UartModel& model) {
    ComPort* port = nullptr;
    PortOpen(port, 0, 1000, 1000);
    if (PortStatus != 0) {
        std::printf("open failed: %u\n", PortStatus);
        std::exit(1);
    }
    PortSetLine(port, baud, 0, 8, 1);
    for (long i = 0; i < count; ++i) {
        if (PortOutFree(port) == 0) PortDrainOut(port, 100);
        PortPutChar(port, static_cast<uint8_t>('0' + i % 64));
    }
    PortDrainOut(port, 100);
    while (!model.TransmitterIdle()) hostpc::WaitUntil(hostpc::NowNs() + model.CharacterTimeNs());
    const uint64_t ct = model.CharacterTimeNs();  // before the close puts the old rate back
    PortClose(port);
    return ct;
}

struct UartFigures {
    double busy = 0;
    long gaps = 0;  // frames that did not follow the previous one at once
};

UartFigures MeasureAtTheUart(bool virtualClock, int32_t baud, long count) {
    hostpc::test::ResetMachine({.virtualClock = virtualClock});
    PortLayerInit();
    UartDriverInit();
    hostpc::test::UartTestPort uart(0x3F8, 4);
    const uint64_t ct = SendThroughDriver(baud, count, uart.Model());
    const auto& sent = uart.Transmitted();
    UartFigures f;
    if (sent.size() < 2) return f;
    f.busy = static_cast<double>(sent.size() * ct) / static_cast<double>(sent.back().atNs - sent.front().atNs + ct);
    for (size_t i = 1; i < sent.size(); ++i)
        if (sent[i].atNs - sent[i - 1].atNs > ct) ++f.gaps;
    return f;
}

struct FarFigures {
    double busy = 0;
    size_t reads = 0;
    double lineMs = 0;
};

FarFigures MeasureAtTheFarSide(int32_t baud, long count) {
    hostpc::test::ResetMachine({.virtualClock = false});
    hostpc::AttachPics();
    PortLayerInit();
    UartDriverInit();
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    hostpc::serial::LineSpec spec;
    std::string error;
    hostpc::serial::ParseLineSpec("fd:" + std::to_string(pair[0]), spec, error);
    if (!hostpc::serial::AttachComPort(1, spec, hostpc::UartVariant::k16550A, hostpc::LinePacing::kPaced, error)) {
        std::printf("COM1: %s\n", error.c_str());
        std::exit(1);
    }
    uint64_t first = 0;
    uint64_t last = 0;
    size_t reads = 0;
    std::thread reader([&] {
        long got = 0;
        char buffer[65536];
        while (got < count) {
            pollfd p{pair[1], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            last = HostNs();
            if (got == 0) first = last;
            got += n;
            ++reads;
        }
    });
    const uint64_t ct = SendThroughDriver(baud, count, hostpc::serial::GetComPort(1)->Model());
    hostpc::serial::GetComPort(1)->Finish();
    reader.join();
    hostpc::serial::DetachComPorts();
    close(pair[0]);
    close(pair[1]);
    FarFigures f;
    f.reads = reads;
    f.lineMs = static_cast<double>(count * ct) / 1e6;
    // The first byte arrives when its frame has ended: the line was busy for
    // its character time before that.
    if (last > first) f.busy = static_cast<double>(count * ct) / static_cast<double>(last - first + ct);
    return f;
}

template <typename T>
T Median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int32_t rates[] = {115200, 38400, 2400};
    std::printf("paced line with output queued, medians of %d runs\n", runs);
    for (int32_t baud : rates) {
        const long n = baud == 2400 ? count / 40 : count;
        const UartFigures ideal = MeasureAtTheUart(true, baud, n);
        std::printf("%6d baud, at the UART, virtual clock: %6ld bytes, line busy %.4f%%, %ld frames after a gap\n",
                    baud, n, 100.0 * ideal.busy, ideal.gaps);
        std::vector<double> busy;
        std::vector<size_t> reads;
        double lineMs = 0;
        for (int r = 0; r < runs; ++r) {
            const FarFigures f = MeasureAtTheFarSide(baud, n);
            busy.push_back(f.busy);
            reads.push_back(f.reads);
            lineMs = f.lineMs;
        }
        const double b = Median(busy);
        std::printf("%6d baud, at the far side, real clock: line busy %.3f%% (%.4f of the %.1f%% goal), "
                    "%zu reads in %.0f ms of line time (%.2f a millisecond)\n",
                    baud, 100.0 * b, b / kGoalBusy, 100.0 * kGoalBusy, Median(reads), lineMs,
                    static_cast<double>(Median(reads)) / lineMs);
    }
    return 0;
}
