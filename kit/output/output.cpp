// The output pipeline: to the caller, the capture file and the local screen.
#include "kit/output/output.h"

#include "kit/lifecycle/capture_file.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/ansi_interpreter.h"
#include "kit/output/line_drain.h"
#include "kit/output/video_writer.h"
#include "platform/platform.h"
#include "serial/port.h"

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kBlank = ' ';

constexpr uint8_t kLastColumn = 80;
constexpr uint8_t kStatusBarRows = 2;
constexpr uint8_t kWrapLength = 80;  // the chat's line never holds more

constexpr uint8_t kVideoInterrupt = 0x10;
constexpr uint8_t kSetCursorShape = 0x01;
constexpr uint8_t kSetCursorPosition = 0x02;
constexpr uint8_t kHiddenCursorStart = 0x20;  // bit 5: no cursor
constexpr uint8_t kCursorStartLine = 6;
constexpr uint8_t kCursorEndLine = 7;

// Backspace, blank, backspace: erases the character left of the cursor.
Text EraseSequence() {
    Text erase;
    erase.Append(kBackspace);
    erase.Append(kBlank);
    erase.Append(kBackspace);
    return erase;
}

void WriteCell(uint8_t ch) { VideoWriteCharAt(ch, door.cursorY, door.cursorX, pc::ConsoleTextAttribute()); }

// One character to the port. One room test per character; the three wire
// bytes of a BS follow it, and the port drops any that find the buffer full.
void QueueRemote(uint8_t ch) {
    const bool drained = PortOutFree(door.port) == 0;
    if (drained) DrainBeforeQueueing();
    PortPutChar(door.port, ch);
    if (drained) NoteLineAfterDrain(PortStatus);
    if (ch == kBackspace) {
        PortPutChar(door.port, kBlank);
        PortPutChar(door.port, kBackspace);
    }
}

// One character on the local screen at the tracked cursor.
void EchoDirect(uint8_t ch) {
    const bool afterCarriageReturn = door.directAfterCr != 0;
    door.directAfterCr = ch == kCarriageReturn;
    if (ch == kLineFeed) {
        // The CR of a CR LF has moved the tracked cursor down already. Any
        // other LF (the second of CR LF LF) moves it down a row, as it does
        // on the caller's terminal, or the two screens part by a row.
        if (!afterCarriageReturn) ++door.cursorY;
    } else if (ch == kCarriageReturn) {
        ++door.cursorY;
        door.cursorX = 1;
    } else if (ch == kBackspace) {
        // At column 1 the tracked column stays 1 and the blank lands on
        // column 1 of the same row, so nothing is written off the screen.
        if (door.cursorX > 1) --door.cursorX;
        else door.cursorX = 1;
        WriteCell(kBlank);
    } else {
        WriteCell(ch);  // control bytes too, as their glyphs
        ++door.cursorX;
    }

    if (door.cursorX >= kLastColumn + 1) {
        door.cursorX = 1;
        ++door.cursorY;
        pc::ConsoleWriteChar(kLineFeed);
    }
    if (door.cursorY >= door.screenRows + 1) {
        --door.cursorY;
        door.cursorX = 1;
        pc::ConsoleWriteChar(kLineFeed);
    }
}

void SetCursorShape(uint8_t startLine, uint8_t endLine) {
    pc::BiosRegisters r;
    r.setAh(kSetCursorShape);
    r.cx = static_cast<uint16_t>((startLine << 8) | endLine);
    pc::CallBios(kVideoInterrupt, r);
}

}  // namespace

void SendRemote(const Text& text) {
    ErasePausePrompt();
    if (!door.doorInfo.localMode())
        for (uint8_t i = 0; i < text.length; ++i) QueueRemote(text.chars[i]);
    // The capture file gets the text as it stands, in local mode too.
    if (door.doorInfo.captureOn()) WriteCapture(text);
}

void SendRemoteChar(uint8_t ch) {
    ErasePausePrompt();
    if (!door.doorInfo.localMode()) QueueRemote(ch);
    if (door.doorInfo.captureOn()) WriteCaptureBytes(&ch, 1);
}

void PutText(const Text& text) {
    SendRemote(text);
    for (uint8_t i = 0; i < text.length; ++i) AnsiPutChar(text.chars[i]);
    door.cursorX = pc::ConsoleWhereX();
    door.cursorY = static_cast<uint8_t>(pc::ConsoleWhereY() + (door.doorInfo.statusBarOn() ? kStatusBarRows : 0));
}

void PutLine(const Text& text) { PutText(WithCrLf(text)); }

void PutDirectText(const Text& text) {
    SendRemote(text);
    for (uint8_t i = 0; i < text.length; ++i) EchoDirect(text.chars[i]);
}

void PutDirectChar(uint8_t ch) {
    SendRemoteChar(ch);
    EchoDirect(ch);
}

void EraseChars(uint8_t count) {
    ErasePausePrompt();
    const Text erase = EraseSequence();
    for (uint8_t i = 0; i < count; ++i) {
        pc::ConsoleWriteChar(kBackspace);
        pc::ConsoleWriteChar(kBlank);
        pc::ConsoleWriteChar(kBackspace);
        SendRemote(erase);
    }
    door.cursorX = pc::ConsoleWhereX();
}

void ErasePausePrompt() {
    const uint8_t count = door.pausePromptShown;
    if (count == 0) return;
    door.pausePromptShown = 0;  // before the erasure, which is output too
    EraseChars(count);
}

bool WrapWord(Text& line) {
    const uint8_t length = line.length;
    if (length < kWrapLength) return false;

    uint8_t lastBlank = 0;  // 1-based position, 0 when there is none
    for (uint8_t i = length; i > 0; --i)
        if (line.At(i) == kBlank) {
            lastBlank = i;
            break;
        }
    // The word after the last blank is carried; a line that ends in a blank
    // or holds no blank is dropped. On an 80-character line the carried word
    // has 80 - k characters; a longer line (which the chat never makes) is
    // treated the same way, and dropped when its last word alone would not
    // fit a line, so the result never exceeds 80 characters.
    const uint8_t carried = static_cast<uint8_t>(length - lastBlank);
    if (lastBlank == length || lastBlank == 0 || carried > kWrapLength) {
        line.Clear();
        return false;
    }

    // Erase the blank and the part of the word already shown (the last
    // character has not been echoed yet when the chat calls).
    const Text erase = EraseSequence();
    for (uint8_t i = 0; i < carried; ++i) PutText(erase);
    for (uint8_t i = 1; i <= carried; ++i) line.SetAt(i, line.At(static_cast<uint8_t>(lastBlank + i)));
    line.length = carried;
    return true;
}

void HideCursor() { SetCursorShape(kHiddenCursorStart, 0); }

void ShowCursor() { SetCursorShape(kCursorStartLine, kCursorEndLine); }

void PlaceCursor(uint8_t column, uint8_t row) {
    pc::BiosRegisters r;
    r.setAh(kSetCursorPosition);
    r.setBh(0);  // display page 0
    r.dx = static_cast<uint16_t>(((row - 1) << 8) | static_cast<uint8_t>(column - 1));
    pc::CallBios(kVideoInterrupt, r);
}
