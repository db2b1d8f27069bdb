// The console's two platform hooks on DOS.
#include "platform/common/console.h"
#include "platform/platform.h"

namespace console {

// BEL through the BIOS teletype service, which sounds the speaker and
// leaves the cursor where it is.
void BeepHook() {
    pc::BiosRegisters r;
    r.ax = 0x0E07;
    r.bx = 0x0000;
    pc::CallBios(0x10, r);
}

// Nothing on DOS watches the console's bytes: what the program writes is on
// the real screen.
void CharWrittenHook(uint8_t) {}

}  // namespace console
