// What `tqnode console` does between the sysop's terminal and a door's
// console socket, without the I/O: the door's messages become terminal text
// (the whole screen at once, then only what changed), and the terminal's
// bytes become PC keys for the door, decoded as the virtual PC decodes a
// terminal's keys for its local keyboard (platform/host/keyboard.h).
//
// Ctrl-] (byte 1Dh) detaches; every other key goes to the door. On a
// terminal of 26 rows or more the row below the door's screen tells who
// types and how to detach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/console_link.h"
#include "platform/host/screen_painter.h"

namespace tqnode {

constexpr uint8_t kDetachKey = 0x1D;  // Ctrl-]

class ConsoleView {
public:
    // `name` says what is attached ("node 3"); a watching console never sends keys.
    ConsoleView(std::string name, bool watchOnly);

    // The terminal's size; with 26 rows or more a status row is kept.
    void SetTerminalSize(int rows, int columns);

    // What the terminal gets at the start: the screen cleared.
    std::string Begin();

    enum class DoorSays { Going, Refused, Garbled };
    // Bytes from the door's socket; the terminal text they make is appended
    // to `toTerminal`. Refused (the door's own refusal, or a protocol of
    // another version): `Reason()` tells why. Garbled: no protocol at all.
    DoorSays FromDoor(const uint8_t* bytes, size_t count, uint64_t nowNs, std::string& toTerminal);
    const std::string& Reason() const { return reason_; }

    // Bytes the sysop typed. False when the sysop detached (the keys before
    // Ctrl-] still go). Keys for the door are appended to `toDoor` as
    // messages; text for the terminal (the status row) to `toTerminal`.
    bool FromTerminal(const uint8_t* bytes, size_t count, uint64_t nowNs, std::string& toDoor,
                      std::string& toTerminal);
    // A key sequence that has waited long enough is taken as complete.
    void Service(uint64_t nowNs, std::string& toDoor);
    uint64_t NextDeadlineNs() const;

    // A terminal that was resized or brought back: everything painted anew.
    std::string Repaint();
    // The terminal as the sysop's shell wants it back, with a closing line.
    std::string Leave(const std::string& farewell) const;

    bool HasScreen() const { return hasScreen_; }
    const hostpc::ScreenPicture& Picture() const { return picture_; }
    hostpc::consolelink::KeyboardState Keyboard() const { return keyboard_; }

private:
    // The status row's text when it changed (or `force`), else nothing.
    std::string StatusRow(bool force);
    void TakeKeys(std::string& toDoor);

    std::string name_;
    bool watchOnly_;
    int rows_ = hostpc::kScreenRows, columns_ = hostpc::kScreenColumns;
    hostpc::consolelink::MessageReader reader_{hostpc::consolelink::kMaxPayload};
    hostpc::ScreenPicture picture_;
    hostpc::ScreenPainter painter_;
    bool hasScreen_ = false;
    bool helloSeen_ = false;
    hostpc::consolelink::KeyboardState keyboard_ = hostpc::consolelink::KeyboardState::Free;
    bool keysRefused_ = false;  // the sysop typed while another console had the keyboard
    std::string shownStatus_;
    std::string reason_;
    bool bellRung_ = false;
    uint64_t lastBellNs_ = 0;
};

}  // namespace tqnode
