// Sysop chat: the sysop and the caller type into one shared line, each side
// in its own colour, shown on both screens; the line wraps by carrying its
// last word to the next line.
#include "kit/control/sysop_chat.h"

#include "common/text.h"
#include "kit/control/input.h"
#include "kit/control/status_bar.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/colour_codes.h"
#include "kit/output/output.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kTab = 9;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kCtrlX = 24;
constexpr uint8_t kFirstPrintable = 32;
constexpr uint8_t kTabStop = 8;
// A tab is only taken while the line is shorter than this.
constexpr uint8_t kTabLimit = 79;

const char* const kSysopColour = "@X02";
const char* const kCallerColour = "@X05";

bool Ansi() { return door.graphicsMode.Equals("ANS"); }

void SendColour(const char* colour) {
    if (Ansi()) PutColourText(colour);
}

void Blank() { PutText(" "); }

}  // namespace

void SysopChat() {
    if (!door.chatActive) {
        PutColourText("\r\n\nEnding Chat.\r\n");
        return;
    }
    PutColourText("\r\n\nThis is Sysop, How can I help you?\r\n");
    door.doorInfo.chatted() = 1;
    door.doorInfo.pagedSysop() = 0;

    bool sysopSide = true;
    if (!door.doorInfo.userName().Empty() && door.doorInfo.statusBarOn())
        DrawStatusBar(status_bar_mode::kEverything);  // stops the blinking
    SendColour(kSysopColour);

    Text line;
    while (door.chatActive) {
        // A chat never ends for inactivity.
        door.lastKeyTicks = pc::BiosTicks();
        uint8_t key = PollKey();

        // The colour follows whoever typed last.
        if (door.lastKeyLocal && !sysopSide) {
            SendColour(kSysopColour);
            sysopSide = true;
        } else if (!door.lastKeyLocal && sysopSide) {
            SendColour(kCallerColour);
            sysopSide = false;
        }

        switch (key) {
            case kBackspace:
                EraseChars(1);
                line.Truncate(static_cast<uint8_t>(line.Length() ? line.Length() - 1 : 0));
                break;
            case kTab:
                if (line.Length() < kTabLimit) {
                    uint8_t blanks = static_cast<uint8_t>(kTabStop - line.Length() % kTabStop);
                    for (uint8_t i = 0; i < blanks; ++i) {
                        Blank();
                        line.Append(' ');
                    }
                }
                break;
            case kEnter:
                PutLine("");
                if (UpperText(line).Equals("EXIT")) {
                    door.chatActive = 0;
                    PutColourText("\r\n\n@X07Ending Chat.\r\n");
                }
                line.Clear();
                break;
            case kCtrlX:
                EraseChars(line.Length());
                line.Clear();
                break;
            default:
                if (key < kFirstPrintable) break;  // 0, ESC and the other control bytes
                line.Append(key);
                if (WrapWord(line)) {
                    Text carried("\r\n");
                    carried.Append(line);
                    PutText(carried);
                } else {
                    Text echo;
                    echo.Append(key);
                    PutText(echo);
                }
                break;
        }
    }
}
