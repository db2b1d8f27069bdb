/*
 * Turns the HOSTPC_ variables into a Settings value. ReadSettings starts from the defaults and
 * replaces a field only when its variable is present and valid; a bad value adds a line to
 * `problems` and leaves the default, so reading does not stop at the first mistake. The variables
 * come through the `lookup` callback, not straight from the environment.
 */
#include "platform/host/settings.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace hostpc {
namespace {

// Accepts the text only if all of it is a number no greater than `limit`; otherwise `value` is
// left untouched. errno is cleared first because strtoull sets it on overflow but does not reset
// it on success.
bool ParseUnsigned(const char* text, int base, uint64_t limit, uint64_t& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, base);
    // strtoull accepts a minus sign and wraps: "-18446744073709551615" would come back as 1,
    // within any limit used here, hence the look at the first character.
    if (errno != 0 || *end != '\0' || parsed > limit || text[0] == '-') return false;
    value = parsed;
    return true;
}

void Complain(std::string& problems, const char* name, const char* value, const char* expected) {
    problems += name;
    problems += "=";
    problems += value;
    problems += ": expected ";
    problems += expected;
    problems += "; using the default\n";
}

}  // namespace

// A null from `lookup` means not set, while an empty string counts as a value. Names are compared
// without regard to case.
Settings ReadSettings(SettingLookup lookup, bool stdoutIsTerminal, std::string& problems) {
    Settings settings;
    settings.screen = stdoutIsTerminal ? ScreenMode::Tty : ScreenMode::None;

    if (const char* value = lookup("HOSTPC_SCREEN")) {
        if (strcasecmp(value, "tty") == 0) settings.screen = ScreenMode::Tty;
        else if (strcasecmp(value, "none") == 0) settings.screen = ScreenMode::None;
        else Complain(problems, "HOSTPC_SCREEN", value, "tty or none");
    }
    // This path and the console text below are taken as they stand, even when empty.
    if (const char* value = lookup("HOSTPC_SCREEN_DUMP")) settings.screenDump = value;
    if (const char* value = lookup("HOSTPC_CONSOLE")) settings.console = value;
    if (const char* value = lookup("HOSTPC_DRIVE_C")) {
        if (*value) settings.driveC = value;
        else Complain(problems, "HOSTPC_DRIVE_C", value, "a directory");
    }
    if (const char* value = lookup("HOSTPC_VIDEO")) {
        struct Name {
            const char* name;
            Adapter adapter;
        };
        static constexpr Name kNames[] = {{"vga", Adapter::Vga},   {"ega", Adapter::Ega},
                                          {"mcga", Adapter::Mcga}, {"cga", Adapter::Cga},
                                          {"mda", Adapter::Mda},   {"ega+mda", Adapter::EgaWithMda}};
        bool known = false;
        for (const Name& name : kNames) {
            // The whole name has to match, so "ega+mda" is not caught by the "ega" entry.
            if (strcasecmp(value, name.name) == 0) {
                settings.video = name.adapter;
                known = true;
            }
        }
        if (!known) Complain(problems, "HOSTPC_VIDEO", value, "vga, ega, mcga, cga, mda or ega+mda");
    }
    if (const char* value = lookup("HOSTPC_CLOCK")) {
        if (strcasecmp(value, "real") == 0) settings.virtualClock = false;
        else if (strcasecmp(value, "virtual") == 0) settings.virtualClock = true;
        else Complain(problems, "HOSTPC_CLOCK", value, "real or virtual");
    }
    if (const char* value = lookup("HOSTPC_TICKS")) {
        uint64_t ticks = 0;
        if (ParseUnsigned(value, 10, 1573039, ticks)) {
            // Tells a given count of 0 apart from no count at all.
            settings.ticksGiven = true;
            settings.ticks = static_cast<uint32_t>(ticks);
        } else {
            Complain(problems, "HOSTPC_TICKS", value, "a tick count 0 to 1573039");
        }
    }
    if (const char* value = lookup("HOSTPC_MODEL")) {
        uint64_t model = 0;
        // Read as hexadecimal: "FC" gives 252, while "100" is 256, above FFh, and is refused.
        if (ParseUnsigned(value, 16, 0xFF, model)) settings.modelByte = static_cast<uint8_t>(model);
        else Complain(problems, "HOSTPC_MODEL", value, "a hexadecimal byte such as FC");
    }
    if (const char* value = lookup("HOSTPC_SUBMODEL")) {
        uint64_t submodel = 0;
        if (ParseUnsigned(value, 16, 0xFF, submodel)) settings.submodel = static_cast<uint8_t>(submodel);
        else Complain(problems, "HOSTPC_SUBMODEL", value, "a hexadecimal byte such as 04");
    }
    if (const char* value = lookup("HOSTPC_DISK_FREE")) {
        uint64_t bytes = 0;
        // The limit keeps the value within int64_t, so the cast cannot turn it negative.
        if (ParseUnsigned(value, 10, INT64_MAX, bytes)) settings.diskFree = static_cast<int64_t>(bytes);
        else Complain(problems, "HOSTPC_DISK_FREE", value, "a number of bytes");
    }
    return settings;
}

// Holds plain defaults until a caller assigns to it; ReadSettings returns its result and does not
// store it here. The object is built on the first call, and every caller shares the same one.
Settings& CurrentSettings() {
    static Settings settings;
    return settings;
}

}  // namespace hostpc
