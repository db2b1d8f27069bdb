// The caller's bytes, any bytes, on COM1 through the UART model, the serial
// driver's interrupt handler and ring, and the input poll, as the door waits
// for a key. The first byte picks the UART (8250, 16450, 16550, 16550A),
// whether the line is paced (9600 baud) or unpaced, and whether the caller
// hangs up after the last byte; up to 512 bytes follow.
//
// Checks: the keys the poll gives are the caller's bytes decoded as the door
// promises: a byte as itself; ESC and the two bytes after it as one ESC,
// with the cursor-key flag of the pair ESC [ A, B, C, D, H, K; a lone ESC at
// the end as ESC; ESC and one last byte as ESC, then that byte unless it is
// "[". After a hang-up the door ends with exit code 0 and writes the drop
// file back with carrierLost set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/kit_session.h"
#include "kit/control/input.h"
#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/door_state.h"
#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "serial/port.h"

namespace {

using namespace fuzz;

constexpr uint8_t kEsc = 27;
constexpr size_t kMostBytes = 512;  // well inside the session's 1000-byte ring

// A key as the poll gives it: the byte and the cursor-key flag set with it.
struct Key {
    uint8_t value;
    char flag;  // 'A', 'B', 'C', 'D', 'H', 'K' or 0
    bool operator==(const Key&) const = default;
};

char FlagOfPair(uint8_t first, uint8_t second) {
    if (first != '[') return 0;
    switch (second) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'K': return static_cast<char>(second);
    default: return 0;
    }
}

// What the door promises to make of the bytes. A 0 byte is a key the poll
// cannot tell from no key, so zeros are left out on both sides.
std::vector<Key> Expected(std::string_view bytes) {
    std::vector<Key> keys;
    auto add = [&](uint8_t value, char flag) {
        if (value != 0) keys.push_back({value, flag});
    };
    for (size_t i = 0; i < bytes.size();) {
        uint8_t b = static_cast<uint8_t>(bytes[i]);
        if (b != kEsc) {
            add(b, 0);
            i += 1;
        } else if (i + 1 == bytes.size()) {
            add(kEsc, 0);
            i += 1;
        } else if (i + 2 == bytes.size()) {
            add(kEsc, 0);
            if (bytes[i + 1] != '[') add(static_cast<uint8_t>(bytes[i + 1]), 0);
            i += 2;
        } else {
            add(kEsc, FlagOfPair(static_cast<uint8_t>(bytes[i + 1]), static_cast<uint8_t>(bytes[i + 2])));
            i += 3;
        }
    }
    return keys;
}

char FlagSet() {
    int set = door.keyUp + door.keyDown + door.keyLeft + door.keyRight + door.keyHome + door.keyEnd;
    FUZZ_REQUIRE(set <= 1, "at most one cursor-key flag per key");
    if (door.keyUp) return 'A';
    if (door.keyDown) return 'B';
    if (door.keyRight) return 'C';
    if (door.keyLeft) return 'D';
    if (door.keyHome) return 'H';
    if (door.keyEnd) return 'K';
    return 0;
}

std::string Describe(const std::vector<Key>& keys) {
    std::string out;
    for (const Key& k : keys) {
        out += std::to_string(k.value);
        if (k.flag) out += k.flag;
        out += ' ';
    }
    return out;
}

struct Run {
    std::unique_ptr<hostpc::test::UartTestPort> caller;
    std::string_view bytes;
    bool hangUp = false;
    std::vector<Key> keys;
};
Run run;

// Polls until every byte sent has become a key (or the caller has gone).
void PollAll() {
    run.caller->Send(run.bytes);
    size_t idlePolls = 0;
    while (idlePolls < 4) {
        uint8_t key = PollKey();
        char flag = FlagSet();
        if (key != 0) run.keys.push_back({key, flag});
        bool more = run.caller->SendPending() > 0 || PortCharReady(door.port) || door.remoteKeyHeld;
        if (more) {
            idlePolls = 0;
        } else if (run.hangUp) {
            run.caller->Hangup();
            run.hangUp = false;
        } else {
            ++idlePolls;
        }
        FUZZ_REQUIRE(run.keys.size() <= run.bytes.size(), "no more keys than bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    uint8_t options = input.Byte();
    const hostpc::UartVariant variants[4] = {hostpc::UartVariant::k8250, hostpc::UartVariant::k16450,
                                             hostpc::UartVariant::k16550, hostpc::UartVariant::k16550A};
    StartKitSession(Bar::Off);
    std::remove((DriveCPath() + "/TQDOOR.1").c_str());
    hostpc::test::UartTestOptions line;
    line.variant = variants[options % 4];
    line.pacing = options & 4 ? hostpc::LinePacing::kPaced : hostpc::LinePacing::kUnpaced;
    run = Run{};
    run.caller = std::make_unique<hostpc::test::UartTestPort>(0x3F8, 4, line);
    run.bytes = input.Bytes(kMostBytes);
    run.hangUp = (options & 8) != 0;
    bool hangUp = run.hangUp;
    PortLayerInit();
    UartDriverInit();
    door.doorInfo.localMode() = 0;
    door.nodeConfig.setComPort(1);
    PortOpen(door.port, 0, 1000, 1000);
    FUZZ_REQUIRE(PortStatus == 0, "COM1 opens");
    PortSetLine(door.port, 9600, 0, 8, 1);

    int exitCode = hostpc::test::RunProgram(PollAll);
    std::vector<Key> expected = Expected(run.bytes);
    FUZZ_REQUIRE(run.keys == expected, "the caller's keys: got " + Describe(run.keys) + "for " + Shown(run.bytes) +
                                      ", expected " + Describe(expected));
    if (hangUp) {
        FUZZ_REQUIRE(exitCode == 0, "a hang-up ends the door with exit code 0, got " + std::to_string(exitCode));
        std::ifstream in(DriveCPath() + "/TQDOOR.1", std::ios::binary);
        std::string written(std::istreambuf_iterator<char>(in), {});
        FUZZ_REQUIRE(written.size() == DoorInfo::kSize, "the drop file is written back after a hang-up");
        FUZZ_REQUIRE(written[DoorInfo::kCarrierLost] == 1, "the drop file says the carrier was lost");
    } else {
        FUZZ_REQUIRE(exitCode == -1, "the door goes on while the caller is there: exit " + std::to_string(exitCode));
        PortClose(door.port);
    }
    run.caller.reset();
    return 0;
}
