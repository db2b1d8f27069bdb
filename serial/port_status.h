// The codes that the port operations leave in PortStatus.
//
// A code set directly is its base value. A code that passes through
// PortReportError is reported as kReportedOffset plus its base value
// (12921 for a full output buffer), unless the port keeps plain codes, in
// which case only the value modulo kReportedOffset stays.
#pragma once

#include <cstdint>

namespace port_status {

constexpr uint16_t kSuccess = 0;
constexpr uint16_t kNoMemory = 8;           // no memory for the port record or a buffer (PortOpen)
constexpr uint16_t kNoFreePort = 2900;      // four ports are already open (PortOpen)
constexpr uint16_t kOverrun = 2901;         // the UART reported an overrun error (PortGetChar)
constexpr uint16_t kParity = 2902;          // the UART reported a parity error (PortGetChar)
constexpr uint16_t kFraming = 2903;         // the UART reported a framing error (PortGetChar)
constexpr uint16_t kBufferOverflow = 2921;  // input bytes dropped, or output ring full
constexpr uint16_t kNoByte = 2922;          // no received byte to take (PortGetChar, PortPeekChar)
constexpr uint16_t kTimedOut = 2923;        // a bounded wait timed out
constexpr uint16_t kAborted = 2926;         // a bounded wait was given up by the abort check
constexpr uint16_t kBadBufferSize = 8901;   // a buffer size outside 10..65521 (PortOpen)
constexpr uint16_t kNotSupported = 8905;    // the slot still holds the device layer's default
constexpr uint16_t kNoUart = 8906;          // no UART answers at the base address (PortOpen)
constexpr uint16_t kBadComIndex = 8907;     // COM index outside 0..7 (PortOpen)
constexpr uint16_t kBadIrq = 8908;          // IRQ outside 0..15 in the tables (PortOpen)
constexpr uint16_t kNoFossil = 8909;        // no FOSSIL driver answers for the port (PortOpen, FOSSIL kind)
constexpr uint16_t kFossilTooOld = 8910;    // the FOSSIL driver lacks functions up to 1Bh (PortOpen, FOSSIL kind)

constexpr uint16_t kReportedOffset = 10000;
constexpr uint16_t kBadThresholds = 18901;  // flow-control thresholds out of range
constexpr uint16_t kBadLineFormat = 18902;  // parity, data bits or stop bits out of range (PortSetLine)
constexpr uint16_t kBadBaud = 18903;        // baud rate outside 110..115200 (PortSetLine)
constexpr uint16_t kNoFlowFlags = 18904;    // hardware flow control enabled with no flag set

constexpr uint16_t Reported(uint16_t base) { return static_cast<uint16_t>(base + kReportedOffset); }

}  // namespace port_status
