/*
 * Runs the caller's bytes through the terminal probe, then turns what it kept into typed text with
 * the current profile.
 */
#include "tools/tqnode/callers/raw_line.h"

namespace tqnode {

void RawLine::StartHandedOver() {
    if (setting_.terminal != TerminalKind::Auto) return;
    output_ += TerminalProbe::Question();
    probe_.Asked();
}

bool RawLine::Receive(const uint8_t* bytes, size_t count, std::string& typed) {
    std::string kept;
    probe_.Filter(std::string_view(reinterpret_cast<const char*>(bytes), count), kept);
    // After LockProfile a late find still passes through the filter but no longer changes the
    // profile.
    if (!locked_ && probe_.Found()) profile_.Choose(ChooseProfile(setting_, "", probe_.Found()));
    profile_.FromCaller(kept, typed);
    return true;
}

void RawLine::LockProfile() {
    locked_ = true;
    profile_.ForDoor();
}

}  // namespace tqnode
