// The drop file record TQDOOR.<node>: exactly 1453 bytes, read whole at
// start-up and written back whole at shutdown. Every byte that no operation
// changes goes back as it was read, so the record is one byte block and the
// fields live at their offsets.
#pragma once

#include <cstdint>

#include "common/byte_record.h"
#include "common/counted_string.h"

// Holds the BBS's drop file as raw bytes and gives typed access to the parts the door knows.
// DoorStart fills the block with ReadRecord, then takes the capture, port, output mode and status
// bar settings from it. During the run the flags are changed in place, and DoorShutdown stores the
// time left before WriteDropFile sends the same block back. Getters decode from the block at each
// call and setters encode straight into it, so there is no second copy to keep in step.
struct DoorInfo {
    // Both the read and the write use this size. A shorter file ends the program with error 100;
    // of a longer one the extra bytes are never read, and WriteDropFile cuts them off.
    static constexpr uint16_t kSize = 1453;

    // A room counts the length byte too, so 31 bytes hold at most 30 characters. Here each room
    // reaches exactly to the next named field: 0x000 + 31 = 0x01F, and 0x01F + 171 = 0x0CA. Moving
    // an offset means working out the room before it again.
    static constexpr uint16_t kUserName = 0x000, kUserNameRoom = 31;
    static constexpr uint16_t kUserLocation = 0x01F, kUserLocationRoom = 171;
    static constexpr uint16_t kConfAccess = 0x0CA, kConfAccessRoom = 10;
    static constexpr uint16_t kRatio = 0x0D4;
    static constexpr uint16_t kRatioType = 0x0D5;
    static constexpr uint16_t kSecurityLevel = 0x0D6;
    static constexpr uint16_t kTimesOn = 0x0D7;
    // Named fields need not touch: timesOn fills 0x0D7 to 0x0DA, and the eight bytes up to 0x0E2
    // have no name here. They still travel through the block unchanged.
    static constexpr uint16_t kUploadCount = 0x0E3;
    static constexpr uint16_t kDownloadCount = 0x0E7;
    static constexpr uint16_t kUploadBytes = 0x0EB;
    static constexpr uint16_t kDownloadBytes = 0x0F3;
    static constexpr uint16_t kByteLimit = 0x0FF;
    static constexpr uint16_t kMessagesPosted = 0x103;
    static constexpr uint16_t kMessagesRead = 0x107;
    static constexpr uint16_t kTopCpsUpload = 0x10B;
    static constexpr uint16_t kTopCpsDownload = 0x10F;
    static constexpr uint16_t kLastDateOn = 0x143, kLastDateOnRoom = 9;
    static constexpr uint16_t kLastTimeOn = 0x14C, kLastTimeOnRoom = 36;
    static constexpr uint16_t kTimeLeftSecs = 0x170;
    static constexpr uint16_t kSentBy = 0x195, kSentByRoom = 332;
    static constexpr uint16_t kChatted = 0x2E1;
    static constexpr uint16_t kCarrierLost = 0x2E4;
    static constexpr uint16_t kFlagS = 0x2F2;
    static constexpr uint16_t kSysopAvailable = 0x2F3;
    static constexpr uint16_t kStatusBarOn = 0x2F4;
    static constexpr uint16_t kCaptureOn = 0x2F5;
    static constexpr uint16_t kFlagF = 0x2F6;
    static constexpr uint16_t kPagedSysop = 0x2F8;
    static constexpr uint16_t kGraphics = 0x2F9, kGraphicsRoom = 4;
    static constexpr uint16_t kLocalMode = 0x2FD;
    static constexpr uint16_t kBaudRate = 0x45A;

    // The only data member. ReadRecord writes into it and WriteDropFile reads from it directly, so
    // its order is the file's order.
    uint8_t bytes[kSize] = {};

    // Counted strings.
    Text userName() const { return ReadCountedField(bytes, kUserName, kUserNameRoom); }
    Text userLocation() const { return ReadCountedField(bytes, kUserLocation, kUserLocationRoom); }
    Text confAccess() const { return ReadCountedField(bytes, kConfAccess, kConfAccessRoom); }
    Text lastDateOn() const { return ReadCountedField(bytes, kLastDateOn, kLastDateOnRoom); }
    Text lastTimeOn() const { return ReadCountedField(bytes, kLastTimeOn, kLastTimeOnRoom); }
    Text sentBy() const { return ReadCountedField(bytes, kSentBy, kSentByRoom); }
    Text graphics() const { return ReadCountedField(bytes, kGraphics, kGraphicsRoom); }
    // The BBS asks for ANSI only with exactly "ANS" (length byte 3): "ANSI"
    // behind a length of 4 is plain text, though graphics() shows "ANS".
    bool graphicsIsAnsi() const { return CountedFieldIs(bytes, kGraphics, kGraphicsRoom, "ANS"); }

    // Numbers.
    uint8_t ratio() const { return bytes[kRatio]; }
    uint8_t ratioType() const { return bytes[kRatioType]; }
    uint8_t securityLevel() const { return bytes[kSecurityLevel]; }
    // Numbers may start at odd offsets, this one at 215, so they go through byte-wise addresses
    // and the load and store helpers; a cast to int32_t* would be misaligned.
    int32_t timesOn() const { return LoadI32(bytes + kTimesOn); }
    int32_t uploadCount() const { return LoadI32(bytes + kUploadCount); }
    int32_t downloadCount() const { return LoadI32(bytes + kDownloadCount); }
    // The two amounts are IEEE doubles; the door only ever needs their bit
    // patterns (see WholeNumberText), so no floating point is involved.
    uint64_t uploadBytesBits() const { return LoadU64(bytes + kUploadBytes); }
    uint64_t downloadBytesBits() const { return LoadU64(bytes + kDownloadBytes); }
    int32_t byteLimit() const { return LoadI32(bytes + kByteLimit); }
    int32_t messagesPosted() const { return LoadI32(bytes + kMessagesPosted); }
    int32_t messagesRead() const { return LoadI32(bytes + kMessagesRead); }
    int32_t topCpsUpload() const { return LoadI32(bytes + kTopCpsUpload); }
    int32_t topCpsDownload() const { return LoadI32(bytes + kTopCpsDownload); }
    int32_t timeLeftSecs() const { return LoadI32(bytes + kTimeLeftSecs); }
    int32_t baudRate() const { return LoadI32(bytes + kBaudRate); }

    // Booleans: one byte, 0 false, anything else true. The reference lets
    // ToggleFlag and the setters work on the byte itself.
    uint8_t& chatted() { return bytes[kChatted]; }
    // May already be set when the record is read, left from an earlier call. For a loss found in
    // this session, look at door.carrierDropped.
    uint8_t& carrierLost() { return bytes[kCarrierLost]; }
    uint8_t& flagS() { return bytes[kFlagS]; }
    uint8_t& sysopAvailable() { return bytes[kSysopAvailable]; }
    uint8_t& statusBarOn() { return bytes[kStatusBarOn]; }
    // StopCapture clears this after a failure. DoorShutdown closes the capture before it writes
    // the drop file, so even a failure at that last close reaches the BBS; a clean close leaves
    // the flag on.
    uint8_t& captureOn() { return bytes[kCaptureOn]; }
    uint8_t& flagF() { return bytes[kFlagF]; }
    uint8_t& pagedSysop() { return bytes[kPagedSysop]; }
    // DoorStart opens a port only when this is 0, and DoorShutdown tests it again before draining
    // and closing. Clearing it in a local session would send shutdown to a port that was never
    // opened.
    uint8_t& localMode() { return bytes[kLocalMode]; }
    // The const forms return the raw byte, not 0 or 1. Test for nonzero: a stored 255 is true, yet
    // comparing it with true fails, since true counts as 1.
    uint8_t chatted() const { return bytes[kChatted]; }
    uint8_t carrierLost() const { return bytes[kCarrierLost]; }
    uint8_t flagS() const { return bytes[kFlagS]; }
    uint8_t sysopAvailable() const { return bytes[kSysopAvailable]; }
    uint8_t statusBarOn() const { return bytes[kStatusBarOn]; }
    uint8_t captureOn() const { return bytes[kCaptureOn]; }
    uint8_t flagF() const { return bytes[kFlagF]; }
    uint8_t pagedSysop() const { return bytes[kPagedSysop]; }
    uint8_t localMode() const { return bytes[kLocalMode]; }

    // Must run before WriteDropFile, as in DoorShutdown; a later call changes memory but not the
    // file.
    void setTimeLeftSecs(int32_t v) { StoreI32(bytes + kTimeLeftSecs, v); }

    // Setters for the BBS side and tests.
    void setUserName(const Text& t) { WriteCountedField(bytes, kUserName, kUserNameRoom, t); }
    void setUserLocation(const Text& t) { WriteCountedField(bytes, kUserLocation, kUserLocationRoom, t); }
    void setConfAccess(const Text& t) { WriteCountedField(bytes, kConfAccess, kConfAccessRoom, t); }
    void setLastDateOn(const Text& t) { WriteCountedField(bytes, kLastDateOn, kLastDateOnRoom, t); }
    void setLastTimeOn(const Text& t) { WriteCountedField(bytes, kLastTimeOn, kLastTimeOnRoom, t); }
    void setSentBy(const Text& t) { WriteCountedField(bytes, kSentBy, kSentByRoom, t); }
    void setGraphics(const Text& t) { WriteCountedField(bytes, kGraphics, kGraphicsRoom, t); }
    void setRatio(uint8_t v) { bytes[kRatio] = v; }
    void setRatioType(uint8_t v) { bytes[kRatioType] = v; }
    void setSecurityLevel(uint8_t v) { bytes[kSecurityLevel] = v; }
    void setTimesOn(int32_t v) { StoreI32(bytes + kTimesOn, v); }
    void setUploadCount(int32_t v) { StoreI32(bytes + kUploadCount, v); }
    void setDownloadCount(int32_t v) { StoreI32(bytes + kDownloadCount, v); }
    // Takes the bit pattern of a double, not the amount itself: 1024 bytes is passed as
    // 0x4090000000000000, the pattern of 1024.0.
    void setUploadBytesBits(uint64_t v) { StoreU64(bytes + kUploadBytes, v); }
    void setDownloadBytesBits(uint64_t v) { StoreU64(bytes + kDownloadBytes, v); }
    void setByteLimit(int32_t v) { StoreI32(bytes + kByteLimit, v); }
    void setMessagesPosted(int32_t v) { StoreI32(bytes + kMessagesPosted, v); }
    void setMessagesRead(int32_t v) { StoreI32(bytes + kMessagesRead, v); }
    void setTopCpsUpload(int32_t v) { StoreI32(bytes + kTopCpsUpload, v); }
    void setTopCpsDownload(int32_t v) { StoreI32(bytes + kTopCpsDownload, v); }
    void setBaudRate(int32_t v) { StoreI32(bytes + kBaudRate, v); }
};

// Fails the build if a further data member or a virtual method is added, as either would make the
// object larger than the file record.
static_assert(sizeof(DoorInfo) == 1453, "DoorInfo is a 1453-byte block");
