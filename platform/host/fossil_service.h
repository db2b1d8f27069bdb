// The virtual PC's FOSSIL service: INT 14h answered over the caller's line,
// as DOS emulators with a built-in FOSSIL do, so that a program's FOSSIL
// path runs on Linux too.
//
// Setting (docs/hostpc.md):
//   HOSTPC_FOSSIL   off (default): INT 14h has no FOSSIL behind it
//                   on: a FOSSIL serves every COM port that has a line, and
//                       the UARTs stay on the bus as well
//                   only: a FOSSIL serves them and no UART is on the bus (the
//                       ports read FFh), as a telnet FOSSIL gives a door
//
// FOSSIL port n is COM n+1. The service is a driver resident in the machine:
// once a program initialises a port (function 04h) it works that UART itself,
// from the host, with its own buffers of kBufferSize bytes each way, and the
// UART's interrupt is never raised. Its first initialisation sets the UART to
// 115200 baud, 8N1, as a FOSSIL loaded for a fast line; function 00h sets
// another rate. It offers the serial functions 00h-0Ch, 0Fh, 10h, 14h and
// 18h-1Bh; the keyboard, screen, timer-chain and reboot functions (0Dh, 0Eh,
// 11h-13h, 15h-17h) are not offered and leave the registers as they were, and
// the carrier watchdog never reboots (the door turns it off anyway).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace hostpc::serial {
class ComPort;
}

namespace hostpc::fossil {

enum class Offer : uint8_t { kOff, kBesideUart, kOnly };
bool ParseOffer(std::string_view text, Offer& offer);

constexpr uint16_t kBufferSize = 2048;
constexpr uint8_t kPortCount = 4;
// Where the driver's name lies for function 1Bh (PeekByte answers it).
constexpr uint16_t kIdentSegment = 0xF000;
constexpr uint16_t kIdentOffset = 0xE800;
constexpr const char* kIdent = "Virtual PC FOSSIL";

// Puts `port` behind FOSSIL port `number` (0..3), replacing what was there.
void ServePort(uint8_t number, serial::ComPort* port);
// Takes the port away wherever it is served (before it is destroyed).
void WithdrawPort(serial::ComPort* port);
// Takes every port away.
void Reset();
// Whether a port is served: the BIOS's INT 14h handler then shows the
// installation signature (1954h at offset 6, the highest function after it).
bool Offered();

// INT 14h.
void Service(pc::BiosRegisters& registers);

// The byte of the driver's name at F000:offset, for PeekByte; false when the
// offset is not the name's.
bool IdentByte(uint16_t offset, uint8_t& byte);

}  // namespace hostpc::fossil
