/*
 * Shows and changes the door's two binary records, the drop file and the node configuration,
 * through tables that give each field's name, kind, offset and limits. FieldsOf builds the tables;
 * the show functions walk them in order, and ApplyAssignment looks up a name in them and lets
 * SetValue write the bytes. Everything works in place on the caller's buffer, which must hold at
 * least RecordSize bytes for its kind, as no function here checks that. Setting a field returns an
 * empty string on success and otherwise a message, with the record left unchanged.
 */
#include "tools/tqnode/dropfiles/records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/byte_record.h"
#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/node_config.h"
#include "platform/host/cp437.h"
#include "tools/tqnode/base/nearest_name.h"

namespace tqnode {
namespace {

// `room` counts the length byte in front of the text, so a room of 9 holds 8 characters. The 0 and
// 255 only fill the limits, which are consulted for Byte fields alone.
Field TextField(const char* name, uint16_t offset, uint16_t room, const char* meaning) {
    return Field{name, FieldKind::Text, offset, room, 0, 255, meaning};
}
// The limits are enforced when a value is set, not when one is shown: a byte outside them that is
// already in the record appears as it is.
Field ByteField(const char* name, uint16_t offset, int minimum, int maximum, const char* meaning) {
    return Field{name, FieldKind::Byte, offset, 0, minimum, maximum, meaning};
}
// One byte, in which anything but 0 reads as true. The byte itself is kept and shown as well, so
// the limits here are mere filler.
Field BoolField(const char* name, uint16_t offset, const char* meaning) {
    return Field{name, FieldKind::Boolean, offset, 0, 0, 255, meaning};
}
// Four bytes, signed. The range is the full 32 bits and is checked in SetValue, not through the
// limits given here.
Field IntField(const char* name, uint16_t offset, const char* meaning) {
    return Field{name, FieldKind::Int32, offset, 0, 0, 255, meaning};
}
// Eight bytes holding the bit pattern of a double.
Field RealField(const char* name, uint16_t offset, const char* meaning) {
    return Field{name, FieldKind::Real64, offset, 0, 0, 255, meaning};
}

std::vector<Field> MakeDropFileFields() {
    using D = DoorInfo;
    // The order here is the order of both the text and the JSON output. Each name is also the key
    // in field=value assignments and in the JSON, so renaming one changes what users and scripts
    // must write.
    return {
        TextField("userName", D::kUserName, D::kUserNameRoom, "the caller's name, in the status bar"),
        TextField("userLocation", D::kUserLocation, D::kUserLocationRoom, "where the caller calls from, on the stats sheet"),
        TextField("confAccess", D::kConfAccess, D::kConfAccessRoom, "the conferences the caller may use, in the status bar"),
        ByteField("ratio", D::kRatio, 0, 255, "upload/download ratio n, shown as n/1"),
        ByteField("ratioType", D::kRatioType, 0, 255, "1 files and bytes, 2 files, 3 bytes, 4 disabled; others show nothing"),
        ByteField("securityLevel", D::kSecurityLevel, 0, 255, "the caller's security level: the rank gauge fills by it"),
        IntField("timesOn", D::kTimesOn, "how many calls the caller has made"),
        IntField("uploadCount", D::kUploadCount, "files uploaded"),
        IntField("downloadCount", D::kDownloadCount, "files downloaded"),
        RealField("uploadBytes", D::kUploadBytes, "bytes uploaded"),
        RealField("downloadBytes", D::kDownloadBytes, "bytes downloaded"),
        IntField("byteLimit", D::kByteLimit, "the caller's byte limit"),
        IntField("messagesPosted", D::kMessagesPosted, "messages posted"),
        IntField("messagesRead", D::kMessagesRead, "messages read"),
        IntField("topCpsUpload", D::kTopCpsUpload, "best upload rate, characters a second"),
        IntField("topCpsDownload", D::kTopCpsDownload, "best download rate, characters a second"),
        TextField("lastDateOn", D::kLastDateOn, D::kLastDateOnRoom, "the date of the previous call (MM-DD-YY)"),
        TextField("lastTimeOn", D::kLastTimeOn, D::kLastTimeOnRoom, "the time of the previous call (HH:MM)"),
        IntField("timeLeftSecs", D::kTimeLeftSecs, "seconds the caller has left; the door writes back what is left"),
        TextField("sentBy", D::kSentBy, D::kSentByRoom, "the caller's sentby line, on the stats sheet (@X codes allowed)"),
        BoolField("chatted", D::kChatted, "the door sets it when the sysop chats with the caller"),
        BoolField("carrierLost", D::kCarrierLost, "the door sets it when the caller's line dropped"),
        BoolField("flagS", D::kFlagS, "a BBS flag the sysop toggles with Alt-S (S in the status bar)"),
        BoolField("sysopAvailable", D::kSysopAvailable, "the sysop may be paged for chat: the door's banner tells it (Alt-C)"),
        BoolField("statusBarOn", D::kStatusBarOn, "the sysop's two-line status bar is shown (F10)"),
        BoolField("captureOn", D::kCaptureOn, "what the caller is sent also goes to the capture file (Alt-Q)"),
        BoolField("flagF", D::kFlagF, "a BBS flag the sysop toggles with Alt-F (F in the status bar)"),
        BoolField("pagedSysop", D::kPagedSysop, "the caller has paged the sysop: the name blinks in the status bar"),
        TextField("graphics", D::kGraphics, D::kGraphicsRoom, "ANS for ANSI colour, anything else plain text"),
        BoolField("localMode", D::kLocalMode, "the caller sits at the local console: no serial line"),
        IntField("baudRate", D::kBaudRate, "the line speed the door opens the port at, bits a second"),
    };
}

std::vector<Field> MakeNodeConfigFields() {
    using N = NodeConfig;
    // rankLevels and the rankLevel1 to rankLevelN entries added below describe the same bytes: the
    // first sets them all at once, the others one at a time. A change through either shows in
    // both.
    std::vector<Field> fields = {
        TextField("dropFileDir", N::kDropFileDir, N::kDropFileDirRoom,
                  "the DOS directory of the node's drop file TQDOOR.<node>, without a trailing backslash"),
        TextField("captureDir", N::kCaptureDir, N::kCaptureDirRoom,
                  "the DOS directory of the capture file TQCAP<node>.CAP, without a trailing backslash"),
        ByteField("irqOverride", N::kIrqOverride, 0, 15, "the serial port's IRQ; 0 keeps the COM port's own"),
        TextField("vectorText", N::kVectorText, N::kVectorTextRoom,
                  "the serial port's interrupt vector as text; 0 or empty keeps the default"),
        TextField("baseAddressText", N::kBaseAddressText, N::kBaseAddressTextRoom,
                  "the UART's I/O address as text ($2F8 or 760); 0 or empty keeps the COM port's own"),
        ByteField("comPort", N::kComPort, 1, 8, "the COM port of the caller's line (1 is COM1)"),
        ByteField("statusFg", N::kStatusFg, 0, 15, "the status bar's foreground colour"),
        ByteField("statusBg", N::kStatusBg, 0, 15, "the status bar's background colour"),
        ByteField("statusPagedFg", N::kStatusPagedFg, 0, 15, "the caller's name in the status bar once paged (blinking)"),
        BoolField("localNoColour", N::kLocalNoColour, "the local screen ignores ANSI colours the door draws"),
        Field{"rankLevels", FieldKind::RankLevels, N::kRankLevels, 0, 0, 255,
              "the security levels of the five ranks, lowest first"},
    };
    // Names count from 1 and offsets from 0, so rankLevel3 is the byte at kRankLevels + 2.
    for (int k = 1; k <= N::kRankCount; ++k)
        fields.push_back(ByteField(("rankLevel" + std::to_string(k)).c_str(), static_cast<uint16_t>(N::kRankLevels + k - 1),
                                   0, 255, ("the security level of rank " + std::to_string(k)).c_str()));
    // The macros lie one after another, kMacroRoom bytes apart, so macro2 starts at kMacros +
    // kMacroRoom. The first ten belong to the Shift keys and the rest to Ctrl: macro10 is
    // Shift-F10 and macro11 is Ctrl-F1.
    for (int k = 1; k <= N::kMacroCount; ++k)
        fields.push_back(TextField(("macro" + std::to_string(k)).c_str(),
                                   static_cast<uint16_t>(N::kMacros + N::kMacroRoom * (k - 1)), N::kMacroRoom,
                                   (std::string("the macro ") + (k <= 10 ? "Shift-F" : "Ctrl-F") +
                                    std::to_string(k <= 10 ? k : k - 10) + " sends (@X codes allowed)")
                                       .c_str()));
    return fields;
}

// The kind has to be checked too, because the combined field rankLevels starts with the same
// letters and must not be skipped.
bool IsRankLevelN(const Field& f) { return f.kind == FieldKind::Byte && f.name.rfind("rankLevel", 0) == 0; }
// Goes by the start of the name, so another Text field whose name begins with macro would also
// land in the JSON's macros array.
bool IsMacroN(const Field& f) { return f.kind == FieldKind::Text && f.name.rfind("macro", 0) == 0; }

std::string TextValue(const uint8_t* record, const Field& f) {
    uint8_t length = record[f.offset];
    // A length byte beyond the room would run into the next field: with a room of 26, a stored
    // length of 200 is read as 25.
    if (length > f.room - 1) length = static_cast<uint8_t>(f.room - 1);  // as the door reads it
    return hostpc::Cp437ToUtf8(std::string(reinterpret_cast<const char*>(record + f.offset + 1), length));
}

// A text for the sysop's terminal: every byte as the glyph a PC shows for it,
// the control bytes too (NUL as a blank), so an ESC or LF in a record neither
// acts on the terminal nor breaks the line per field; `set` takes the glyphs
// back to their bytes.
std::string ShownText(const uint8_t* record, const Field& f) {
    uint8_t length = record[f.offset];
    if (length > f.room - 1) length = static_cast<uint8_t>(f.room - 1);
    std::string out;
    // An 8-bit counter is enough: the length is at most 255, and the loop ends when the counter
    // reaches it, before it could wrap.
    for (uint8_t i = 0; i < length; ++i) {
        uint8_t byte = record[f.offset + 1 + i];
        hostpc::AppendUtf8(out, byte == 0 ? U' ' : hostpc::Cp437Glyph(byte));
    }
    return out;
}

double RealValue(const uint8_t* record, const Field& f) {
    uint64_t bits = LoadU64(record + f.offset);
    double value;
    // Copying the bits is the defined way to turn them into a double; reading the record through a
    // double pointer would break the aliasing rules and might be misaligned.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string RealText(double value) {
    // Infinities and NaN can be in a record's bytes and are shown by name, but SetValue does not
    // take them back.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 gives 0.1 and 1500000000 gives 1.5e+09. That fits well within 64
    // characters.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// With a plain comma the result is in the form SetValue accepts; the comma and blank used for the
// JSON array would be refused there.
std::string RankLevelsText(const uint8_t* record, const Field& f, const char* separator) {
    std::string out;
    for (int k = 0; k < NodeConfig::kRankCount; ++k) {
        if (k) out += separator;
        out += std::to_string(record[f.offset + k]);
    }
    return out;
}

// A whole decimal number (an optional sign, digits; or 0x and hex digits).
std::optional<int64_t> ParseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.data();
    const char* end = begin + text.size();
    bool negative = false;
    // The sign is taken off here because from_chars accepts none for an unsigned number; -0x10
    // thus works and gives -16.
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
    }
    int base = 10;
    // Needs at least one character after the prefix; a bare 0x stays decimal and fails at the x. A
    // leading zero alone does not mean octal: 010 is 10.
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    // Refuses a lone sign, a second sign and a blank before the digits. A letter can pass here in
    // decimal, but from_chars then stops at it.
    if (begin == end || !std::isxdigit(static_cast<unsigned char>(*begin))) return std::nullopt;
    uint64_t magnitude = 0;
    auto result = std::from_chars(begin, end, magnitude, base);
    // The whole text must be used up, so 12abc is refused. The bound of 2 to the 40th keeps the
    // cast and the negation from overflowing, yet lies beyond 32 bits, so callers still see a too
    // large value and apply their own range.
    if (result.ec != std::errc() || result.ptr != end || magnitude > (uint64_t{1} << 40)) return std::nullopt;
    int64_t value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

// The words are taken in any case. A number is kept as it is and not reduced to 0 or 1: 7 gives 7,
// so any byte a record held can be set again.
std::optional<int> ParseBoolean(const std::string& text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "yes" || lower == "on") return 1;
    if (lower == "false" || lower == "no" || lower == "off") return 0;
    auto n = ParseInteger(text);  // a raw byte value, 0 to 255
    if (n && *n >= 0 && *n <= 255) return static_cast<int>(*n);
    return std::nullopt;
}

// Each kind is parsed and checked in full before the first byte is stored, which is what leaves
// the record unchanged on a refusal.
std::string SetValue(uint8_t* record, const Field& f, const std::string& value) {
    switch (f.kind) {
    case FieldKind::Text: {
        // The length is checked after the conversion, when each character is one byte; an accented
        // letter that takes two bytes in UTF-8 counts once.
        auto bytes = hostpc::Utf8ToCp437(value);
        if (!bytes) return "value of " + f.name + " is not text that code page 437 can hold";
        // The length byte counts to 255 however large the room.
        const size_t most = std::min<size_t>(f.room - 1, 255);
        if (bytes->size() > most)
            return f.name + " holds at most " + std::to_string(most) + " characters, got " +
                   std::to_string(bytes->size());
        // Only the length and the new text are written. What an older, longer text left behind
        // stays in the room, but the readers stop at the length.
        record[f.offset] = static_cast<uint8_t>(bytes->size());
        std::memcpy(record + f.offset + 1, bytes->data(), bytes->size());
        return {};
    }
    case FieldKind::Byte: {
        auto n = ParseInteger(value);
        if (!n || *n < f.minimum || *n > f.maximum)
            return f.name + " must be a whole number from " + std::to_string(f.minimum) + " to " +
                   std::to_string(f.maximum) + ", got \"" + value + "\"";
        // The cast loses nothing as long as the limits in the tables stay within 0 to 255.
        record[f.offset] = static_cast<uint8_t>(*n);
        return {};
    }
    case FieldKind::Boolean: {
        auto b = ParseBoolean(value);
        if (!b) return f.name + " must be true/false, yes/no, on/off or a byte value 0 to 255, got \"" + value + "\"";
        record[f.offset] = static_cast<uint8_t>(*b);
        return {};
    }
    case FieldKind::Int32: {
        auto n = ParseInteger(value);
        // The comparison is made in 64 bits, before the narrowing: 2147483648 is refused and does
        // not turn into a negative number.
        if (!n || *n < INT32_MIN || *n > INT32_MAX)
            return f.name + " must be a whole number from -2147483648 to 2147483647, got \"" + value + "\"";
        StoreI32(record + f.offset, static_cast<int32_t>(*n));
        return {};
    }
    case FieldKind::Real64: {
        double d = 0;
        const char* begin = value.data();
        const char* end = begin + value.size();
        // from_chars does not accept a leading plus, so it is skipped here.
        if (begin != end && *begin == '+') ++begin;
        auto result = std::from_chars(begin, end, d);
        // from_chars reads inf and nan as numbers, so the test for a finite value is what keeps
        // them out.
        if (value.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(d))
            return f.name + " must be a finite number, got \"" + value + "\"";
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        StoreU64(record + f.offset, bits);
        return {};
    }
    case FieldKind::RankLevels: {
        // The levels are gathered here first, so an error in the fourth does not leave three new
        // ones in the record.
        uint8_t levels[NodeConfig::kRankCount];
        size_t start = 0;
        int count = 0;
        while (true) {
            size_t comma = value.find(',', start);
            std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            auto n = ParseInteger(part);
            // The count is tested before the store below, so a sixth part cannot be written past
            // the array. An empty part is no number, which refuses 10,,30,40,50, and a blank after
            // a comma is refused too.
            if (count == NodeConfig::kRankCount || !n || *n < 0 || *n > 255)
                return "rankLevels must be five whole numbers from 0 to 255 separated by commas, got \"" + value + "\"";
            levels[count++] = static_cast<uint8_t>(*n);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        // Catches too few parts, such as 10,20,30; too many were refused in the loop.
        if (count != NodeConfig::kRankCount)
            return "rankLevels must be five whole numbers from 0 to 255 separated by commas, got \"" + value + "\"";
        std::memcpy(record + f.offset, levels, sizeof levels);
        return {};
    }
    }
    // Reached only with a kind outside the enumeration; a new kind needs its own case above.
    return "unhandled field kind";
}

}  // namespace

// Both tables are built on the first call and live until the program ends, so references and
// pointers into them, such as FindField's result, stay valid.
const std::vector<Field>& FieldsOf(RecordKind kind) {
    static const std::vector<Field> dropFile = MakeDropFileFields();
    static const std::vector<Field> nodeConfig = MakeNodeConfigFields();
    return kind == RecordKind::DropFile ? dropFile : nodeConfig;
}

// The name must match exactly, including upper and lower case; null when there is none.
const Field* FindField(RecordKind kind, const std::string& name) {
    for (const Field& f : FieldsOf(kind))
        if (f.name == name) return &f;
    return nullptr;
}

uint16_t RecordSize(RecordKind kind) { return kind == RecordKind::DropFile ? DoorInfo::kSize : NodeConfig::kSize; }
const char* RecordName(RecordKind kind) { return kind == RecordKind::DropFile ? "DoorInfo" : "NodeConfig"; }
const char* RecordWords(RecordKind kind) { return kind == RecordKind::DropFile ? "drop file" : "node configuration"; }

// Puts into words the limits that SetValue enforces, so the two must be changed together.
std::string FieldRange(const Field& f) {
    switch (f.kind) {
    case FieldKind::Text:
        // The length is a single byte, so even a room of 300 holds no more than 255 characters.
        return "text of up to " + std::to_string(std::min<int>(f.room - 1, 255)) + " characters";
    case FieldKind::Byte:
        return "whole number from " + std::to_string(f.minimum) + " to " + std::to_string(f.maximum);
    case FieldKind::Boolean: return "yes or no (or a byte 0 to 255)";
    case FieldKind::Int32: return "whole number from -2147483648 to 2147483647";
    case FieldKind::Real64: return "number (1.5e9 and the like)";
    case FieldKind::RankLevels: return "five whole numbers 0 to 255, with commas";
    }
    return {};
}

std::optional<RecordKind> GuessRecordKind(const std::string& path, uint64_t size) {
    // An exact size decides before the name does; the name only helps with a file of some other
    // size, for instance one cut short.
    if (size == DoorInfo::kSize) return RecordKind::DropFile;
    if (size == NodeConfig::kSize) return RecordKind::NodeConfig;
    // Both slashes count as separators, so C:\BBS\TQDOOR.3 gives TQDOOR.3 on any host.
    std::string base = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    std::string upper;
    for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("TQDOOR.", 0) == 0) return RecordKind::DropFile;
    if (upper.rfind("CONFIG.", 0) == 0) return RecordKind::NodeConfig;
    return std::nullopt;
}

std::string JsonQuote(const std::string& utf8) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those of a multi-byte UTF-8 character, all 128 or
    // more, do not fall under the control character test and pass through unchanged.
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Gives the bare value without quotes or field name; a Boolean comes as its byte, so 7 stays 7 and
// is not shown as true.
std::string FieldValueText(const uint8_t* record, const Field& f) {
    switch (f.kind) {
    case FieldKind::Text: return TextValue(record, f);
    case FieldKind::Byte:
    case FieldKind::Boolean: return std::to_string(record[f.offset]);
    case FieldKind::Int32: return std::to_string(LoadI32(record + f.offset));
    case FieldKind::Real64: return RealText(RealValue(record, f));
    case FieldKind::RankLevels: return RankLevelsText(record, f, ",");
    }
    return {};
}

std::string ShowText(RecordKind kind, const uint8_t* record) {
    std::string out;
    for (const Field& f : FieldsOf(kind)) {
        // The macros, unlike the ranks, have no combined field and so get a line each.
        if (IsRankLevelN(f)) continue;  // shown together as rankLevels
        out += f.name + " = ";
        switch (f.kind) {
        case FieldKind::Text: out += "\"" + ShownText(record, f) + "\""; break;
        case FieldKind::Byte: out += std::to_string(record[f.offset]); break;
        case FieldKind::Boolean:
            // Shows the byte beside the word, since different non-zero bytes all read as true: 7
            // gives true (7).
            out += std::string(record[f.offset] ? "true" : "false") + " (" + std::to_string(record[f.offset]) + ")";
            break;
        case FieldKind::Int32: out += std::to_string(LoadI32(record + f.offset)); break;
        case FieldKind::Real64: out += RealText(RealValue(record, f)); break;
        case FieldKind::RankLevels: out += RankLevelsText(record, f, ","); break;
        }
        out += "\n";
    }
    return out;
}

std::string ShowJson(RecordKind kind, const uint8_t* record, uint64_t fileSize) {
    // `fileSize` is reported as passed in and may differ from the record's own size.
    std::string out = "{\n  \"record\": \"" + std::string(RecordName(kind)) + "\",\n  \"size\": " +
                      std::to_string(fileSize);
    // These two are collected during the walk over the fields and written after it, as each forms
    // a nested value of its own.
    std::string booleans;
    std::string macros;
    for (const Field& f : FieldsOf(kind)) {
        if (IsRankLevelN(f)) continue;
        if (IsMacroN(f)) {
            // Keeps the order of the table, so the first element is macro1; the number itself does
            // not appear in the JSON.
            macros += std::string(macros.empty() ? "" : ",\n    ") + JsonQuote(TextValue(record, f));
            continue;
        }
        // The comma can always come first, because record and size are already written.
        out += ",\n  \"" + f.name + "\": ";
        switch (f.kind) {
        case FieldKind::Text: out += JsonQuote(TextValue(record, f)); break;
        case FieldKind::Byte: out += std::to_string(record[f.offset]); break;
        case FieldKind::Boolean:
            out += record[f.offset] ? "true" : "false";
            // true and false lose the actual byte, so it is repeated under booleanBytes: a flagS
            // of 7 appears as true here and as 7 there.
            booleans += std::string(booleans.empty() ? "" : ", ") + "\"" + f.name + "\": " + std::to_string(record[f.offset]);
            break;
        case FieldKind::Int32: out += std::to_string(LoadI32(record + f.offset)); break;
        case FieldKind::Real64: {
            double d = RealValue(record, f);
            // JSON has no way to write an infinity or NaN, so they become null.
            out += std::isfinite(d) ? RealText(d) : "null";
            break;
        }
        case FieldKind::RankLevels: out += "[" + RankLevelsText(record, f, ", ") + "]"; break;
        }
    }
    // A drop file record has no macros, and its output then has no such key at all.
    if (!macros.empty()) out += ",\n  \"macros\": [\n    " + macros + "\n  ]";
    out += ",\n  \"booleanBytes\": {" + booleans + "}\n}\n";
    return out;
}

std::string ApplyAssignment(RecordKind kind, uint8_t* record, const std::string& assignment) {
    // Splits at the first equals sign, so the value may contain more of them: macro1=a=b sets the
    // text a=b. Blanks around the sign are not removed and become part of the name or the value.
    size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
        return "expected field=value, got \"" + assignment + "\"";
    std::string name = assignment.substr(0, equals);
    const Field* f = FindField(kind, name);
    if (!f) {
        // The list of names is only needed for the suggestion in the message, so it is made only
        // when the lookup fails.
        std::vector<std::string> names;
        for (const Field& field : FieldsOf(kind)) names.push_back(field.name);
        return "a " + std::string(RecordWords(kind)) + " has no field \"" + name + "\"" + DidYouMean(name, names) +
               " (tqnode fields " + (kind == RecordKind::DropFile ? "dropfile" : "config") + " lists them)";
    }
    // An empty value is passed on: sentBy= clears the text, while a number, a Boolean or the rank
    // levels refuse it.
    return SetValue(record, *f, assignment.substr(equals + 1));
}

}  // namespace tqnode
