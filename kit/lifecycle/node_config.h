// The node configuration record CONFIG.<node>: exactly 10000 bytes, written
// by the BBS and only read by the door. Kept as one byte block; the fields
// the door uses are read at their offsets.
#pragma once

#include <cstdint>

#include "common/byte_record.h"
#include "common/counted_string.h"

struct NodeConfig {
    static constexpr uint16_t kSize = 10000;

    // Field offsets and the room of each counted string (the bytes up to the
    // next field the door knows).
    static constexpr uint16_t kDropFileDir = 0x0AE, kDropFileDirRoom = 549;
    static constexpr uint16_t kCaptureDir = 0x2D3, kCaptureDirRoom = 122;
    static constexpr uint16_t kIrqOverride = 0x34D;
    static constexpr uint16_t kVectorText = 0x34E, kVectorTextRoom = 4;
    static constexpr uint16_t kBaseAddressText = 0x352, kBaseAddressTextRoom = 7;
    static constexpr uint16_t kComPort = 0x359;
    static constexpr uint16_t kStatusFg = 0x60A;
    static constexpr uint16_t kStatusBg = 0x60B;
    static constexpr uint16_t kStatusPagedFg = 0x60C;
    static constexpr uint16_t kLocalNoColour = 0x611;
    static constexpr uint16_t kRankLevels = 0x620;  // five bytes
    static constexpr uint16_t kMacros = 0x909, kMacroRoom = 66;  // twenty
    static constexpr uint8_t kMacroCount = 20;
    static constexpr uint8_t kRankCount = 5;

    uint8_t bytes[kSize] = {};

    Text dropFileDir() const { return ReadCountedField(bytes, kDropFileDir, kDropFileDirRoom); }
    Text captureDir() const { return ReadCountedField(bytes, kCaptureDir, kCaptureDirRoom); }
    uint8_t irqOverride() const { return bytes[kIrqOverride]; }
    Text vectorText() const { return ReadCountedField(bytes, kVectorText, kVectorTextRoom); }
    Text baseAddressText() const { return ReadCountedField(bytes, kBaseAddressText, kBaseAddressTextRoom); }
    uint8_t comPort() const { return bytes[kComPort]; }
    // The port kind: a base address of "FOSSIL" (either case; the field's
    // room holds exactly its six letters) names the FOSSIL driver behind
    // INT 14h instead of a UART. No address converts from that text, so the
    // field meant nothing there before: a door that does not know it keeps
    // the default address.
    bool namesFossil() const {
        static constexpr char kWord[] = "FOSSIL";
        const Text text = baseAddressText();
        if (text.Length() != sizeof kWord - 1) return false;
        for (uint8_t i = 1; i <= text.Length(); ++i) {
            uint8_t ch = text.At(i);
            if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 'a' + 'A');
            if (ch != static_cast<uint8_t>(kWord[i - 1])) return false;
        }
        return true;
    }
    uint8_t statusFg() const { return bytes[kStatusFg]; }
    uint8_t statusBg() const { return bytes[kStatusBg]; }
    uint8_t statusPagedFg() const { return bytes[kStatusPagedFg]; }
    bool localNoColour() const { return bytes[kLocalNoColour] != 0; }
    // rank is 1..5, lowest rank first.
    uint8_t rankLevel(uint8_t rank) const { return bytes[kRankLevels + rank - 1]; }
    // number is 1..20.
    Text macro(uint8_t number) const {
        return ReadCountedField(bytes, static_cast<uint16_t>(kMacros + kMacroRoom * (number - 1)), kMacroRoom);
    }

    // Setters, for the BBS side and for tests; the door never writes.
    void setDropFileDir(const Text& t) { WriteCountedField(bytes, kDropFileDir, kDropFileDirRoom, t); }
    void setCaptureDir(const Text& t) { WriteCountedField(bytes, kCaptureDir, kCaptureDirRoom, t); }
    void setIrqOverride(uint8_t v) { bytes[kIrqOverride] = v; }
    void setVectorText(const Text& t) { WriteCountedField(bytes, kVectorText, kVectorTextRoom, t); }
    void setBaseAddressText(const Text& t) { WriteCountedField(bytes, kBaseAddressText, kBaseAddressTextRoom, t); }
    void setComPort(uint8_t v) { bytes[kComPort] = v; }
    void setStatusFg(uint8_t v) { bytes[kStatusFg] = v; }
    void setStatusBg(uint8_t v) { bytes[kStatusBg] = v; }
    void setStatusPagedFg(uint8_t v) { bytes[kStatusPagedFg] = v; }
    void setLocalNoColour(uint8_t v) { bytes[kLocalNoColour] = v; }
    void setRankLevel(uint8_t rank, uint8_t v) { bytes[kRankLevels + rank - 1] = v; }
    void setMacro(uint8_t number, const Text& t) {
        WriteCountedField(bytes, static_cast<uint16_t>(kMacros + kMacroRoom * (number - 1)), kMacroRoom, t);
    }
};

static_assert(sizeof(NodeConfig) == 10000, "NodeConfig is a 10000-byte block");
