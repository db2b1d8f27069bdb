/*
 * Turns messages into socket bytes and back. The append functions add behind what the string
 * already holds, so a batch can gather in one buffer, and AppendScreen frames its payload through
 * AppendMessage. On the reading side Next cuts one message off the fed bytes, and DecodeScreen
 * unpacks a screen's payload.
 */
#include "platform/host/console_link.h"

namespace hostpc::consolelink {

// The size must fit 16 bits, since the header keeps only its low two bytes: 4003 (0x0FA3) goes out
// as A3 0F.
void AppendMessage(std::string& out, MessageType type, const void* payload, size_t size) {
    out += static_cast<char>(type);
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>((size >> 8) & 0xFF);
    out.append(static_cast<const char*>(payload), size);
}

void AppendScreen(std::string& out, const ScreenPicture& picture) {
    char payload[kScreenPayloadBytes];
    size_t at = 0;
    for (int row = 0; row < kScreenRows; ++row)
        for (int column = 0; column < kScreenColumns; ++column) {
            // Low byte first whatever the host's byte order: cell 0x1F41 becomes 41 1F.
            payload[at++] = static_cast<char>(picture.cells[row][column] & 0xFF);
            payload[at++] = static_cast<char>(picture.cells[row][column] >> 8);
        }
    payload[at++] = static_cast<char>(picture.cursorRow);
    payload[at++] = static_cast<char>(picture.cursorColumn);
    payload[at++] = picture.cursorHidden ? 1 : 0;
    AppendMessage(out, MessageType::Screen, payload, at);
}

bool DecodeScreen(const std::string& payload, ScreenPicture& picture) {
    if (payload.size() != kScreenPayloadBytes) return false;
    // Unsigned, or bytes above 0x7F would sign-extend and spoil the OR below.
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    size_t at = 0;
    for (int row = 0; row < kScreenRows; ++row)
        for (int column = 0; column < kScreenColumns; ++column, at += 2)
            picture.cells[row][column] = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    picture.cursorRow = bytes[at];
    picture.cursorColumn = bytes[at + 1];
    picture.cursorHidden = bytes[at + 2] != 0;
    return true;
}

// Sets type and payload only on Message; the type byte isn't checked here.
MessageReader::Result MessageReader::Next(MessageType& type, std::string& payload) {
    if (pending_.size() < kHeaderBytes) return Result::NeedMore;
    const auto* header = reinterpret_cast<const uint8_t*>(pending_.data());
    const size_t length = header[1] | (static_cast<size_t>(header[2]) << 8);
    // Tested before waiting for the payload, so an oversized length fails at once; nothing is
    // consumed, and later calls fail too.
    if (length > maxPayload_) return Result::Malformed;
    if (pending_.size() < kHeaderBytes + length) return Result::NeedMore;
    type = static_cast<MessageType>(header[0]);
    payload.assign(pending_, kHeaderBytes, length);
    // Bytes of following messages stay, so callers repeat until NeedMore.
    pending_.erase(0, kHeaderBytes + length);
    return Result::Message;
}

}  // namespace hostpc::consolelink
