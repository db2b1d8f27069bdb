// The two records the BBS shares with the door, seen by name: every field
// the door knows, its kind and its place, for showing and changing them.
// The byte layouts are those of kit/lifecycle/door_info.h and node_config.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqnode {

enum class RecordKind { DropFile, NodeConfig };

enum class FieldKind {
    Text,        // counted string, CP437, in a room of `room` bytes
    Byte,        // 8-bit unsigned within [minimum, maximum]
    Boolean,     // one byte, 0 false, anything else true
    Int32,       // little-endian signed
    Real64,      // IEEE double, little-endian
    RankLevels,  // five bytes, lowest rank first
};

struct Field {
    std::string name;
    FieldKind kind;
    uint16_t offset;
    uint16_t room = 0;     // Text: bytes including the length byte
    int minimum = 0;       // Byte
    int maximum = 255;     // Byte
    std::string meaning;   // what the door does with it, for `tqnode fields`
};

// Every named field of the record, in record order. Macros and rank levels
// also appear one by one (macro1..macro20, rankLevel1..rankLevel5).
const std::vector<Field>& FieldsOf(RecordKind kind);
const Field* FindField(RecordKind kind, const std::string& name);

uint16_t RecordSize(RecordKind kind);
const char* RecordName(RecordKind kind);   // "DoorInfo" or "NodeConfig", as JSON names the record
const char* RecordWords(RecordKind kind);  // "drop file" or "node configuration", as the sysop calls it

// The values a field takes, in words: "whole number from 0 to 255",
// "text of up to 30 characters"...
std::string FieldRange(const Field& field);

// By size (1453 or 10000 bytes), else by file name (TQDOOR.* or CONFIG.*,
// any case, directories ignored).
std::optional<RecordKind> GuessRecordKind(const std::string& path, uint64_t size);

// Readable forms of a record: one "name = value" line per field, or a JSON
// object with every field (texts as UTF-8; booleans as true/false, and their
// raw bytes again under "booleanBytes").
std::string ShowText(RecordKind kind, const uint8_t* record);
std::string ShowJson(RecordKind kind, const uint8_t* record, uint64_t fileSize);

// Applies one "name=value" to the record. Returns an empty string on
// success, otherwise the reason it was refused (the record is unchanged).
std::string ApplyAssignment(RecordKind kind, uint8_t* record, const std::string& assignment);

// One field's value in the form ApplyAssignment takes back: texts as UTF-8,
// booleans as their raw byte, numbers in decimal (doubles shortest exact).
std::string FieldValueText(const uint8_t* record, const Field& field);

// JSON string literal for UTF-8 text.
std::string JsonQuote(const std::string& utf8);

}  // namespace tqnode
