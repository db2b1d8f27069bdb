// @X colour codes, the clear-screen token and the pause mark.
#include "kit/output/colour_codes.h"

#include "kit/control/input.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/colour_sequences.h"
#include "kit/output/output.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kPauseMark = 1;  // Ctrl-A
constexpr uint8_t kCodeStart = '@';
constexpr uint8_t kBlank = ' ';
constexpr uint8_t kCarriageReturn = 13;

constexpr uint8_t kForegroundBits = 0x0F;  // with intensity
constexpr uint8_t kBackgroundBits = 0x70;
constexpr uint8_t kBackgroundShift = 4;

constexpr const char* kPausePromptText = "@X02(@X06Pause@X02)@X01...@X02Space to Resume@X06:@X07 ";

uint8_t Upper(uint8_t ch) { return ch >= 'a' && ch <= 'z' ? static_cast<uint8_t>(ch - 32) : ch; }

bool IsAnsi() { return door.graphicsMode.Equals("ANS"); }

void SendEscape(const char* sequence) {
    SendRemoteChar(kEscape);
    for (; *sequence != 0; ++sequence) SendRemoteChar(static_cast<uint8_t>(*sequence));
}

// Value of a foreground digit 0..9 or A..F (upper case only), or 16.
uint8_t ForegroundValue(uint8_t f) {
    if (f >= '0' && f <= '9') return static_cast<uint8_t>(f - '0');
    if (f >= 'A' && f <= 'F') return static_cast<uint8_t>(f - 'A' + 10);
    return 16;
}

// @X with background character b and foreground character f.
void ApplyColourCode(uint8_t b, uint8_t f) {
    if (!IsAnsi()) return;  // plain text: the code vanishes

    const bool backgroundChanged = door.lastBackground.Empty() || door.lastBackground.At(1) != b;
    if (backgroundChanged && b >= '0' && b <= '7') {
        door.lastBackground.Clear();
        door.lastBackground.Append(b);
        SendEscape(colour_sequences::kBackground[b - '0']);
        const uint8_t a = pc::ConsoleTextAttribute();
        pc::ConsoleSetTextAttribute(static_cast<uint8_t>((a & ~kBackgroundBits) | ((b - '0') << kBackgroundShift)));
    }

    const uint8_t value = ForegroundValue(f);
    if (value > 15) return;
    if (value >= 10) {
        // A bright foreground's reset means the background must be sent again.
        door.lastBackground.Clear();
        door.lastBackground.Append(kBlank);
    }
    // The foreground takes bits 0..3 and clears blink.
    const uint8_t a = pc::ConsoleTextAttribute();
    pc::ConsoleSetTextAttribute(static_cast<uint8_t>((a & kBackgroundBits) | (value & kForegroundBits)));
    SendEscape(colour_sequences::kForeground[value]);
}

void ClearScreenToken() {
    SendEscape("[2J");
    pc::ConsoleClearWindow();
    door.cursorX = 1;
    door.cursorY = door.doorInfo.statusBarOn() ? 3 : 1;
}

}  // namespace

void PutColourText(const Text& text) {
    HideCursor();
    door.shownCount = 0;

    const uint16_t length = text.length;
    uint16_t p = 1;  // 16 bits: a code near the end steps past 255
    while (p <= length) {
        const uint8_t c = text.At(static_cast<uint8_t>(p));
        if (c == kCodeStart && p < length) {
            if (Upper(text.At(static_cast<uint8_t>(p + 1))) == 'X') {
                // A code cut short by the end of the text is dropped whole.
                if (p + 3 <= length)
                    ApplyColourCode(text.At(static_cast<uint8_t>(p + 2)), text.At(static_cast<uint8_t>(p + 3)));
                p = static_cast<uint16_t>(p + 3);
            } else {
                // A token: up to and including the next "@" or blank, or to
                // the end of the text, upper-cased.
                Text token;
                token.Append(kCodeStart);
                do {
                    ++p;
                    token.Append(Upper(text.At(static_cast<uint8_t>(p))));
                } while (token.Last() != kCodeStart && token.Last() != kBlank && p < length);

                // ":A" or ":B" anywhere: the token ends at its first colon.
                bool cut = false;
                for (uint8_t i = 1; i < token.length; ++i)
                    if (token.At(i) == ':' && (token.At(static_cast<uint8_t>(i + 1)) == 'A' ||
                                               token.At(static_cast<uint8_t>(i + 1)) == 'B'))
                        cut = true;
                if (cut) {
                    for (uint8_t i = 1; i <= token.length; ++i)
                        if (token.At(i) == ':') {
                            token.length = static_cast<uint8_t>(i - 1);
                            break;
                        }
                    token.Append(kCodeStart);
                }

                if (token.Equals("@CLS@")) {
                    ClearScreenToken();
                } else {
                    door.shownCount = static_cast<uint8_t>(door.shownCount + token.length);
                    PutDirectText(token);
                }
            }
        } else if (c == kPauseMark) {
            ShowCursor();
            PausePrompt();
            HideCursor();
        } else {
            PutDirectChar(c);
            ++door.shownCount;
        }
        ++p;
    }

    PlaceCursor(door.cursorX, door.cursorY);
    ShowCursor();
}

void PutColourLine(const Text& text) { PutColourText(WithCrLf(text)); }

// Output during the wait (a macro, the two-minute warning, a chat) takes
// the prompt away before it appears (ErasePausePrompt), so the caller never
// keeps a stale prompt and the erasure at the end never reaches into that
// output. When the wait goes on after it, the prompt is shown again.
void PausePrompt() {
    door.sysopInterrupt = 0;
    PutColourText(kPausePromptText);
    door.pausePromptShown = door.shownCount;
    for (;;) {
        const uint8_t key = PollKey();
        if (key == kCarriageReturn || key == kBlank || door.sysopInterrupt) break;
        if (door.pausePromptShown == 0) {
            PutColourText(kPausePromptText);
            door.pausePromptShown = door.shownCount;
        }
    }
    ErasePausePrompt();
}
