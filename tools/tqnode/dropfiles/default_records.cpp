/*
 * Builds ready-filled records for a node: a configuration for a given DOS directory and a drop
 * file for a sample caller. Both go through the records' setters, with ToText turning strings into
 * the Text those setters take. CommandDoor32 also starts from the sample caller and overwrites
 * what it knows or must blank, so a value added there can reach real callers.
 */
#include "tools/tqnode/dropfiles/default_records.h"

#include <cstring>

namespace tqnode {
namespace {

// Copies the bytes, since reading a double through an integer pointer would break the aliasing
// rules. 1.0 becomes 0x3FF0000000000000.
uint64_t DoubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// Keep as many entries as kMacroCount: a missing one would be a null pointer, from which no
// std::string can be made.
constexpr const char* kDemoMacros[NodeConfig::kMacroCount] = {
    "@X0FHello from the sysop!",
    "@X0EOne moment please, I am on the other line.",
    "@X0AYour upload has been validated. Thanks!",
    "@X0CPlease keep the message bases on topic.",
    "@X0BNew files arrive every night at 3 am.",
    "@X1FThe sysop is about to break in for a chat.",
    "@X0DTime has been added to your session.",
    "@X09Visit the file areas for the latest doors.",
    "@X0FPress any key to go on...",
    "@X4FThe board goes down for maintenance in 5 minutes.",
    "@X07Welcome back!",
    "@X0ERemember to vote in the weekly poll.",
    "@X0AYour ratio is looking good.",
    "@X0CYour ratio needs some uploads.",
    "@X0BThe chat room is open tonight.",
    "@X0DHappy birthday from everyone here!",
    "@X09Type /Q to quit the door at any time.",
    "@X0FSee you next call!",
    "@X2FNetmail has arrived for you.",
    "@X0EGoodbye for now.",
};

}  // namespace

// Takes the bytes as they are, without converting the character set, and cuts at 255: a string of
// 300 bytes loses its last 45.
Text ToText(const std::string& bytes) {
    Text t;
    t.AssignBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<uint16_t>(bytes.size() > 255 ? 255 : bytes.size()));
    return t;
}

NodeConfig MakeNodeConfig(const std::string& dosDir) {
    NodeConfig config;
    config.setDropFileDir(ToText(dosDir));
    config.setCaptureDir(ToText(dosDir));
    config.setComPort(1);
    config.setStatusFg(15);
    config.setStatusBg(1);
    config.setStatusPagedFg(14);
    const uint8_t levels[NodeConfig::kRankCount] = {10, 20, 50, 80, 100};
    // Ranks and macros count from 1 and the arrays from 0, so rank 1 gets level 10 and rank 5 gets
    // 100.
    for (uint8_t k = 1; k <= NodeConfig::kRankCount; ++k) config.setRankLevel(k, levels[k - 1]);
    for (uint8_t k = 1; k <= NodeConfig::kMacroCount; ++k) config.setMacro(k, ToText(kDemoMacros[k - 1]));
    return config;
}

DoorInfo MakeSampleCaller() {
    DoorInfo info;
    info.setUserName(ToText("Ada Lindqvist"));
    info.setUserLocation(ToText("Bergen, Norway"));
    info.setConfAccess(ToText("ABCDEF"));
    info.setRatio(3);
    info.setRatioType(1);
    info.setSecurityLevel(50);
    info.setTimesOn(127);
    info.setUploadCount(42);
    info.setDownloadCount(117);
    // Stored as doubles in bytes: 5242880 is 5 * 1024 * 1024, and the download figure is three
    // times that.
    info.setUploadBytesBits(DoubleBits(5242880.0));
    info.setDownloadBytesBits(DoubleBits(15728640.0));
    info.setByteLimit(2000000);
    info.setMessagesPosted(88);
    info.setMessagesRead(1024);
    info.setTopCpsUpload(3400);
    info.setTopCpsDownload(3650);
    info.setLastDateOn(ToText("12-20-94"));
    info.setLastTimeOn(ToText("21:37"));
    info.setTimeLeftSecs(3600);
    info.setSentBy(ToText("Calling from the fjords at 38400 baud"));
    info.sysopAvailable() = 1;
    info.statusBarOn() = 1;
    info.setGraphics(ToText("ANS"));
    info.localMode() = 1;
    info.setBaudRate(38400);
    return info;
}

}  // namespace tqnode
