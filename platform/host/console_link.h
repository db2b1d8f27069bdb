// The sysop's console of a running door: the messages on the Unix-domain
// socket through which the virtual PC offers its local screen and keyboard
// (console_export.h), and which `tqnode console` attaches to.
//
// Every message is a type byte, a 16-bit little-endian payload length and the
// payload. The door sends:
//   Hello     1 byte, the protocol version; first, once
//   Keyboard  1 byte, a KeyboardState: whether this console may type
//   Screen    the whole screen: 80 x 25 cells (character, attribute; row by
//             row as video memory holds them), cursor row, cursor column
//             (0-based) and 1 when the cursor is hidden, else 0
//   Bell      no payload: the door beeped
//   Refused   a text: why the console is not taken; the socket closes after it
// The console sends:
//   Keys      1 to kMaxKeysPayload bytes of PC keys as the BIOS keyboard
//             buffer holds them: a plain key as its byte, an extended key as
//             0 followed by its scan code; never half a key
//
// Each Screen message is the whole current screen, never a change against an
// earlier one, so a console that cannot keep up is simply sent fewer of them
// and is in step again with the next one it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/screen_painter.h"

namespace hostpc::consolelink {

constexpr uint8_t kVersion = 1;

enum class MessageType : uint8_t {
    Hello = 'H',
    Keyboard = 'K',
    Screen = 'S',
    Bell = 'B',
    Refused = 'X',
    Keys = 'k',
};

enum class KeyboardState : uint8_t {
    Free = 0,   // nobody types: the first key taken makes this console the typist
    Yours = 1,  // this console types
    Taken = 2,  // another console types; keys from this one are dropped
};

constexpr size_t kHeaderBytes = 3;
constexpr size_t kScreenPayloadBytes = kScreenRows * kScreenColumns * 2 + 3;
constexpr size_t kMaxKeysPayload = 256;
constexpr size_t kMaxPayload = kScreenPayloadBytes;

void AppendMessage(std::string& out, MessageType type, const void* payload, size_t size);
void AppendScreen(std::string& out, const ScreenPicture& picture);
// False when the payload is not a screen's size.
bool DecodeScreen(const std::string& payload, ScreenPicture& picture);

// Splits the bytes of a socket into messages; a message may arrive in pieces.
class MessageReader {
public:
    explicit MessageReader(size_t maxPayload) : maxPayload_(maxPayload) {}
    void Feed(const uint8_t* bytes, size_t count) { pending_.append(reinterpret_cast<const char*>(bytes), count); }
    enum class Result { Message, NeedMore, Malformed };
    // The next whole message. Malformed: a length beyond the reader's
    // maximum (the stream can no longer be trusted).
    Result Next(MessageType& type, std::string& payload);
    size_t Buffered() const { return pending_.size(); }

private:
    size_t maxPayload_;
    std::string pending_;
};

}  // namespace hostpc::consolelink
