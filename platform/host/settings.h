// The virtual PC's settings, all taken from HOSTPC_* environment variables
// in one place (docs/hostpc.md lists them). Other parts of the virtual PC
// read them from here; the serial line and keyboard settings (HOSTPC_COM1..4,
// HOSTPC_UART, HOSTPC_KEYS) are read by their own modules.
#pragma once

#include <cstdint>
#include <string>

namespace hostpc {

enum class ScreenMode { Tty, None };
enum class Adapter { Vga, Ega, Mcga, Cga, Mda, EgaWithMda };

struct Settings {
    ScreenMode screen = ScreenMode::None;  // HOSTPC_SCREEN; default tty when stdout is a terminal
    std::string screenDump;                // HOSTPC_SCREEN_DUMP; empty: no dump
    std::string driveC = "/";              // HOSTPC_DRIVE_C
    Adapter video = Adapter::Vga;          // HOSTPC_VIDEO
    bool virtualClock = false;             // HOSTPC_CLOCK=virtual
    bool ticksGiven = false;               // HOSTPC_TICKS was set
    uint32_t ticks = 0;                    // HOSTPC_TICKS: tick count at power-on
    uint8_t modelByte = 0xFC;              // HOSTPC_MODEL: BIOS model byte at F000:FFFE
    uint8_t submodel = 0x01;               // HOSTPC_SUBMODEL: submodel in the INT 15h C0h table
    int64_t diskFree = -1;                 // HOSTPC_DISK_FREE: bytes the disk takes, -1 unlimited
    std::string console;                   // HOSTPC_CONSOLE: the sysop's console socket; empty: none
};

// Reads the settings. `lookup` gives a variable's value or nullptr; an
// unusable value is reported on `problems` (one line each) and the default
// kept. `stdoutIsTerminal` decides HOSTPC_SCREEN's default.
using SettingLookup = const char* (*)(const char* name);
Settings ReadSettings(SettingLookup lookup, bool stdoutIsTerminal, std::string& problems);

// The settings the running program was started with.
Settings& CurrentSettings();

}  // namespace hostpc
