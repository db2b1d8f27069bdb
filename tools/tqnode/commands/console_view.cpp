/*
 * Two paths meet in one object. Door bytes gather in the message reader, and complete messages
 * update the picture, the keyboard state or the refusal reason while paint text is appended for
 * the terminal; typed bytes pass through the virtual keyboard and come out as Keys messages. The
 * status row is compared with the one last shown, so an unchanged row costs no output. The virtual
 * keyboard is reached through free functions, so its state lies outside the object and the
 * constructor resets it.
 */
#include "tools/tqnode/commands/console_view.h"

#include "platform/host/keyboard.h"

namespace tqnode {
namespace {

using hostpc::consolelink::KeyboardState;
using hostpc::consolelink::MessageReader;
using hostpc::consolelink::MessageType;

constexpr int kStatusRow = hostpc::kScreenRows + 1;
constexpr uint64_t kBellIntervalNs = 100000000;  // at most 10 bells a second

}  // namespace

ConsoleView::ConsoleView(std::string name, bool watchOnly) : name_(std::move(name)), watchOnly_(watchOnly) {
    hostpc::keyboard::Reset();
}

// Only stores the size. Nothing is drawn until a later call, and Repaint is the one that clears
// what the old size left behind.
void ConsoleView::SetTerminalSize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
}

std::string ConsoleView::Begin() { return "\x1b[0m\x1b[2J\x1b[H" + StatusRow(true); }

std::string ConsoleView::StatusRow(bool force) {
    // shownStatus_ keeps its old text here, so once the terminal has grown only a forced row is
    // sure to be drawn.
    if (rows_ < kStatusRow) return "";
    // The detach key first, so a narrow terminal still shows it.
    std::string text = " Ctrl-] detaches | " + name_ + " | ";
    // Watching comes first because it holds whoever has the keyboard; keysRefused_ counts only
    // when the state is neither Yours nor Free.
    if (watchOnly_) text += "watching, your keys are not sent";
    else if (keyboard_ == KeyboardState::Yours) text += "you have the keyboard";
    else if (keyboard_ == KeyboardState::Free) text += "nobody types: a key takes the keyboard";
    else if (keysRefused_) text += "another sysop types: your keys were not sent";
    else text += "another sysop types, you watch";
    text += " ";
    // Cut or padded to exactly the width, so a shorter text wipes out a longer one before it. A
    // width of zero or less falls back to the door's own.
    const size_t width = static_cast<size_t>(columns_ > 0 ? columns_ : hostpc::kScreenColumns);
    if (text.size() > width) text.resize(width);
    text.append(width - text.size(), ' ');
    if (!force && text == shownStatus_) return "";
    shownStatus_ = text;
    // Saved and restored around it, so the door's cursor stays where it is.
    return "\x1b" "7\x1b[" + std::to_string(kStatusRow) + ";1H\x1b[0;7m" + text + "\x1b[0m\x1b" "8";
}

// An incomplete message stays in the reader for the next call. On Refused or Garbled, toTerminal
// may already hold text from earlier messages, and no status row follows.
ConsoleView::DoorSays ConsoleView::FromDoor(const uint8_t* bytes, size_t count, uint64_t nowNs,
                                           std::string& toTerminal) {
    reader_.Feed(bytes, count);
    MessageType type;
    std::string payload;
    for (;;) {
        MessageReader::Result result = reader_.Next(type, payload);
        if (result == MessageReader::Result::NeedMore) break;
        if (result == MessageReader::Result::Malformed) return DoorSays::Garbled;
        switch (type) {
        case MessageType::Hello:
            if (payload.size() != 1 || static_cast<uint8_t>(payload[0]) != hostpc::consolelink::kVersion) {
                reason_ = "the door speaks another console protocol (version " +
                          std::to_string(payload.empty() ? 0 : static_cast<uint8_t>(payload[0])) +
                          ", this tqnode " + std::to_string(hostpc::consolelink::kVersion) + ")";
                return DoorSays::Refused;
            }
            helloSeen_ = true;
            break;
        case MessageType::Refused:
            reason_ = payload;
            return DoorSays::Refused;
        case MessageType::Keyboard:
            if (payload.size() == 1) {
                keyboard_ = static_cast<KeyboardState>(payload[0]);
                if (keyboard_ != KeyboardState::Taken) keysRefused_ = false;
            }
            break;
        case MessageType::Screen:
            if (!hostpc::consolelink::DecodeScreen(payload, picture_)) return DoorSays::Garbled;
            toTerminal += painter_.Paint(picture_);
            hasScreen_ = true;
            break;
        case MessageType::Bell:
            // Bells too close together are dropped, not delayed: at 0, 40 and 120 ms, the first
            // and third ring. bellRung_ lets the first through whatever the clock reads.
            if (!bellRung_ || nowNs - lastBellNs_ >= kBellIntervalNs) {
                toTerminal += "\a";
                bellRung_ = true;
                lastBellNs_ = nowNs;
            }
            break;
        default:
            break;  // a message of a later version: not for this console
        }
        // Tested after the switch, so Hello itself passes and a refusal may come without one;
        // another message ahead of Hello ends the session.
        if (!helloSeen_) return DoorSays::Garbled;
    }
    toTerminal += StatusRow(false);
    return DoorSays::Going;
}

void ConsoleView::TakeKeys(std::string& toDoor) {
    std::string keys;
    // Watching consoles drain the queue too, so unsent keys don't pile up.
    while (hostpc::keyboard::KeyPressed()) {
        const uint8_t key = hostpc::keyboard::ReadKey();
        keys += static_cast<char>(key);
        // A zero byte announces a two-byte key; both halves are read together so that they travel
        // in one message.
        if (key == 0 && hostpc::keyboard::KeyPressed()) keys += static_cast<char>(hostpc::keyboard::ReadKey());
        // Keeps room for another pair: with a limit of 10, 8 bytes can still take two more, while
        // 9 are sent at once.
        if (keys.size() + 2 > hostpc::consolelink::kMaxKeysPayload) {
            if (!watchOnly_) hostpc::consolelink::AppendMessage(toDoor, MessageType::Keys, keys.data(), keys.size());
            keys.clear();
        }
    }
    if (keys.empty() || watchOnly_) return;
    hostpc::consolelink::AppendMessage(toDoor, MessageType::Keys, keys.data(), keys.size());
    // The keys are sent even so; the flag only changes the status row, until the door reports
    // another state.
    if (keyboard_ == KeyboardState::Taken) keysRefused_ = true;
}

bool ConsoleView::FromTerminal(const uint8_t* bytes, size_t count, uint64_t nowNs, std::string& toDoor,
                               std::string& toTerminal) {
    size_t used = 0;
    while (used < count && bytes[used] != kDetachKey) ++used;
    // Bytes from Ctrl-] onward are dropped, while keys typed before it are still decoded and sent.
    hostpc::keyboard::FeedTerminalBytes(bytes, used, nowNs);
    hostpc::keyboard::Service(nowNs);
    TakeKeys(toDoor);
    toTerminal += StatusRow(false);
    return used == count;
}

void ConsoleView::Service(uint64_t nowNs, std::string& toDoor) {
    hostpc::keyboard::Service(nowNs);
    TakeKeys(toDoor);
}

uint64_t ConsoleView::NextDeadlineNs() const { return hostpc::keyboard::NextDeadlineNs(); }

std::string ConsoleView::Repaint() {
    // The painter sends only differences, so without this it would leave blank what the clear
    // below erases.
    painter_.Invalidate();
    std::string out = "\x1b[0m\x1b[2J";
    if (hasScreen_) out += painter_.Paint(picture_);
    return out + StatusRow(true);
}

std::string ConsoleView::Leave(const std::string& farewell) const {
    std::string out = "\x1b[0m\x1b[?25h";
    if (rows_ >= kStatusRow) {
        // The farewell in the status row: the door's screen stays whole above it.
        out += "\x1b[" + std::to_string(kStatusRow) + ";1H\x1b[2K";
    } else {
        const int row = hasScreen_ ? hostpc::RowBelowPicture(picture_) : 1;
        // A picture that reaches the last row leaves none free, so the line feed there makes one
        // by scrolling on a terminal of that height.
        if (row <= hostpc::kScreenRows) out += "\x1b[" + std::to_string(row) + ";1H";
        else out += "\x1b[" + std::to_string(hostpc::kScreenRows) + ";1H\r\n";
    }
    return out + farewell + "\r\n";
}

}  // namespace tqnode
