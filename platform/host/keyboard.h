// The sysop's keyboard on the virtual PC: what the BIOS keyboard buffer
// would hold. Keys come from the sysop's terminal (decoded into PC keys:
// plain keys as their byte, extended keys as 0 followed by the scan code),
// from a key script (HOSTPC_KEYS), or from tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostpc::keyboard {

// Empties the buffer and forgets any script or pending terminal bytes.
void Reset();
// Loads the key script named by HOSTPC_KEYS, if set; its times count from
// `nowNs`. Returns false (with a message on stderr) when it cannot be read.
bool LoadScriptFromEnvironment(uint64_t nowNs);
// Loads a key script file; its times count from `nowNs`. Returns false
// (with a message on stderr naming the line) when it cannot be read or parsed.
bool LoadScript(const char* path, uint64_t nowNs);
// The terminal whose description (terminfo) decodes the sysop's keys; by
// default $TERM, read at the first terminal byte. Empty or unknown: only the
// built-in forms of common terminals are decoded.
void UseTerminalType(const char* term);
// Bytes read from the sysop's terminal.
void FeedTerminalBytes(const uint8_t* bytes, size_t count, uint64_t nowNs);
// Moves scripted keys that are due, and terminal sequences that have waited
// long enough to be taken as complete, into the buffer.
void Service(uint64_t nowNs);
// The next moment Service has something to do, or UINT64_MAX.
uint64_t NextDeadlineNs();

bool KeyPressed();
uint8_t ReadKey();  // 0 when empty (callers test KeyPressed first)

// For tests and scripts.
void PushKey(uint8_t ch);
void PushExtendedKey(uint8_t scan);

}  // namespace hostpc::keyboard
