// Start-up and shutdown of a door run, and the session files.
#pragma once

#include <cstdint>

#include "common/counted_string.h"
#include "platform/platform.h"

// The kit's own usage line, for a door that takes the node number alone.
constexpr const char* kKitUsage = "Usage  : DOORNAME <Node Number>";

// Program initialisation step: stamps the start tick, then DoorStart. A
// command line without arguments is refused with the door's usage line,
// before anything else is looked at; every other check is the kit's own.
void DoorKitInit(const char* usage = kKitUsage);
// Returns only when the session is ready; otherwise the program ends inside.
void DoorStart();
void ReopenPort();
// Clears the console, writes the kit's banner, 75 dashes and the text (each
// with CR LF) and ends the program with exit code 0.
[[noreturn]] void AbortWithMessage(const Text& text);
// Closes capture, stores the time left, rewrites the drop file, drains and
// closes the port. Returns; the caller ends the program with exit code 0.
void DoorShutdown();
// DoorShutdown followed by exit code 0: every orderly end inside the kit.
[[noreturn]] void ShutdownAndExit();

// The kit's banner line: 75 characters naming the kit and its version.
Text KitBannerLine();

// DOS I/O error numbers the kit gives short reads and writes itself.
constexpr uint16_t kErrorReadPastEnd = 100;  // a record shorter than its size
constexpr uint16_t kErrorDiskWrite = 101;    // a record not written whole (the disk is full)

// A session file operation failed without a check of its own: report the
// DOS error number on the console and end the program with it as exit code.
// Exit steps still run.
[[noreturn]] void FatalIoError(uint16_t error, const Text& path);
// Reads one whole record of `size` bytes from the file at `path`, opened
// with `mode`. Any failure ends the program through FatalIoError.
void ReadRecord(const Text& path, uint8_t mode, uint8_t* record, uint16_t size);
