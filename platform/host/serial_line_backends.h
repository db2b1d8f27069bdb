// The kinds of COM port line, one file each: serial_line_socket.cpp (TCP
// listen and connect), serial_line_descriptor.cpp (a handed-over
// descriptor), serial_line_pty.cpp, serial_line_device.cpp (a real serial
// device). The byte-stream kinds share serial_line_stream.cpp and, with
// ",telnet", serial_line_telnet.cpp; all share serial_line_schedule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/serial_line.h"

namespace hostpc::serial {

// Each opens its kind of line (listen: waits for the caller). Nullptr with
// a message when it cannot be had; `comNumber` names the port in what is
// printed on stderr.
std::unique_ptr<LineTransport> OpenSocketLine(const LineSpec& spec, uint8_t comNumber, std::string& error);
std::unique_ptr<LineTransport> OpenDescriptorLine(const LineSpec& spec, uint8_t comNumber, std::string& error);
std::unique_ptr<LineTransport> OpenPtyLine(const LineSpec& spec, uint8_t comNumber, std::string& error);
std::unique_ptr<LineTransport> OpenDeviceLine(const LineSpec& spec, uint8_t comNumber, std::string& error);

}  // namespace hostpc::serial
