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

namespace tqnode {
namespace {

Field TextField(const char* name, uint16_t offset, uint16_t room) {
    return Field{name, FieldKind::Text, offset, room};
}
Field ByteField(const char* name, uint16_t offset, int minimum = 0, int maximum = 255) {
    return Field{name, FieldKind::Byte, offset, 0, minimum, maximum};
}
Field BoolField(const char* name, uint16_t offset) { return Field{name, FieldKind::Boolean, offset}; }
Field IntField(const char* name, uint16_t offset) { return Field{name, FieldKind::Int32, offset}; }
Field RealField(const char* name, uint16_t offset) { return Field{name, FieldKind::Real64, offset}; }

std::vector<Field> MakeDropFileFields() {
    using D = DoorInfo;
    return {
        TextField("userName", D::kUserName, D::kUserNameRoom),
        TextField("userLocation", D::kUserLocation, D::kUserLocationRoom),
        TextField("confAccess", D::kConfAccess, D::kConfAccessRoom),
        ByteField("ratio", D::kRatio),
        ByteField("ratioType", D::kRatioType),
        ByteField("securityLevel", D::kSecurityLevel),
        IntField("timesOn", D::kTimesOn),
        IntField("uploadCount", D::kUploadCount),
        IntField("downloadCount", D::kDownloadCount),
        RealField("uploadBytes", D::kUploadBytes),
        RealField("downloadBytes", D::kDownloadBytes),
        IntField("byteLimit", D::kByteLimit),
        IntField("messagesPosted", D::kMessagesPosted),
        IntField("messagesRead", D::kMessagesRead),
        IntField("topCpsUpload", D::kTopCpsUpload),
        IntField("topCpsDownload", D::kTopCpsDownload),
        TextField("lastDateOn", D::kLastDateOn, D::kLastDateOnRoom),
        TextField("lastTimeOn", D::kLastTimeOn, D::kLastTimeOnRoom),
        IntField("timeLeftSecs", D::kTimeLeftSecs),
        TextField("sentBy", D::kSentBy, D::kSentByRoom),
        BoolField("chatted", D::kChatted),
        BoolField("carrierLost", D::kCarrierLost),
        BoolField("flagS", D::kFlagS),
        BoolField("sysopAvailable", D::kSysopAvailable),
        BoolField("statusBarOn", D::kStatusBarOn),
        BoolField("captureOn", D::kCaptureOn),
        BoolField("flagF", D::kFlagF),
        BoolField("pagedSysop", D::kPagedSysop),
        TextField("graphics", D::kGraphics, D::kGraphicsRoom),
        BoolField("localMode", D::kLocalMode),
        IntField("baudRate", D::kBaudRate),
    };
}

std::vector<Field> MakeNodeConfigFields() {
    using N = NodeConfig;
    std::vector<Field> fields = {
        TextField("dropFileDir", N::kDropFileDir, N::kDropFileDirRoom),
        TextField("captureDir", N::kCaptureDir, N::kCaptureDirRoom),
        ByteField("irqOverride", N::kIrqOverride, 0, 15),
        TextField("vectorText", N::kVectorText, N::kVectorTextRoom),
        TextField("baseAddressText", N::kBaseAddressText, N::kBaseAddressTextRoom),
        ByteField("comPort", N::kComPort, 1, 8),
        ByteField("statusFg", N::kStatusFg, 0, 15),
        ByteField("statusBg", N::kStatusBg, 0, 15),
        ByteField("statusPagedFg", N::kStatusPagedFg, 0, 15),
        BoolField("localNoColour", N::kLocalNoColour),
        Field{"rankLevels", FieldKind::RankLevels, N::kRankLevels},
    };
    for (int k = 1; k <= N::kRankCount; ++k)
        fields.push_back(ByteField(("rankLevel" + std::to_string(k)).c_str(), static_cast<uint16_t>(N::kRankLevels + k - 1)));
    for (int k = 1; k <= N::kMacroCount; ++k)
        fields.push_back(TextField(("macro" + std::to_string(k)).c_str(),
                                   static_cast<uint16_t>(N::kMacros + N::kMacroRoom * (k - 1)), N::kMacroRoom));
    return fields;
}

bool IsRankLevelN(const Field& f) { return f.kind == FieldKind::Byte && f.name.rfind("rankLevel", 0) == 0; }
bool IsMacroN(const Field& f) { return f.kind == FieldKind::Text && f.name.rfind("macro", 0) == 0; }

std::string TextValue(const uint8_t* record, const Field& f) {
    uint8_t length = record[f.offset];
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
    for (uint8_t i = 0; i < length; ++i) {
        uint8_t byte = record[f.offset + 1 + i];
        hostpc::AppendUtf8(out, byte == 0 ? U' ' : hostpc::Cp437Glyph(byte));
    }
    return out;
}

double RealValue(const uint8_t* record, const Field& f) {
    uint64_t bits = LoadU64(record + f.offset);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string RealText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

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
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
    }
    int base = 10;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    if (begin == end || !std::isxdigit(static_cast<unsigned char>(*begin))) return std::nullopt;
    uint64_t magnitude = 0;
    auto result = std::from_chars(begin, end, magnitude, base);
    if (result.ec != std::errc() || result.ptr != end || magnitude > (uint64_t{1} << 40)) return std::nullopt;
    int64_t value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

std::optional<int> ParseBoolean(const std::string& text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "yes" || lower == "on") return 1;
    if (lower == "false" || lower == "no" || lower == "off") return 0;
    auto n = ParseInteger(text);  // a raw byte value, 0 to 255
    if (n && *n >= 0 && *n <= 255) return static_cast<int>(*n);
    return std::nullopt;
}

std::string SetValue(uint8_t* record, const Field& f, const std::string& value) {
    switch (f.kind) {
    case FieldKind::Text: {
        auto bytes = hostpc::Utf8ToCp437(value);
        if (!bytes) return "value of " + f.name + " is not text that code page 437 can hold";
        // The length byte counts to 255 however large the room.
        const size_t most = std::min<size_t>(f.room - 1, 255);
        if (bytes->size() > most)
            return f.name + " holds at most " + std::to_string(most) + " characters, got " +
                   std::to_string(bytes->size());
        record[f.offset] = static_cast<uint8_t>(bytes->size());
        std::memcpy(record + f.offset + 1, bytes->data(), bytes->size());
        return {};
    }
    case FieldKind::Byte: {
        auto n = ParseInteger(value);
        if (!n || *n < f.minimum || *n > f.maximum)
            return f.name + " must be a whole number from " + std::to_string(f.minimum) + " to " +
                   std::to_string(f.maximum) + ", got \"" + value + "\"";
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
        if (!n || *n < INT32_MIN || *n > INT32_MAX)
            return f.name + " must be a whole number from -2147483648 to 2147483647, got \"" + value + "\"";
        StoreI32(record + f.offset, static_cast<int32_t>(*n));
        return {};
    }
    case FieldKind::Real64: {
        double d = 0;
        const char* begin = value.data();
        const char* end = begin + value.size();
        if (begin != end && *begin == '+') ++begin;
        auto result = std::from_chars(begin, end, d);
        if (value.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(d))
            return f.name + " must be a finite number, got \"" + value + "\"";
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        StoreU64(record + f.offset, bits);
        return {};
    }
    case FieldKind::RankLevels: {
        uint8_t levels[NodeConfig::kRankCount];
        size_t start = 0;
        int count = 0;
        while (true) {
            size_t comma = value.find(',', start);
            std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            auto n = ParseInteger(part);
            if (count == NodeConfig::kRankCount || !n || *n < 0 || *n > 255)
                return "rankLevels must be five whole numbers from 0 to 255 separated by commas, got \"" + value + "\"";
            levels[count++] = static_cast<uint8_t>(*n);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (count != NodeConfig::kRankCount)
            return "rankLevels must be five whole numbers from 0 to 255 separated by commas, got \"" + value + "\"";
        std::memcpy(record + f.offset, levels, sizeof levels);
        return {};
    }
    }
    return "unhandled field kind";
}

}  // namespace

const std::vector<Field>& FieldsOf(RecordKind kind) {
    static const std::vector<Field> dropFile = MakeDropFileFields();
    static const std::vector<Field> nodeConfig = MakeNodeConfigFields();
    return kind == RecordKind::DropFile ? dropFile : nodeConfig;
}

const Field* FindField(RecordKind kind, const std::string& name) {
    for (const Field& f : FieldsOf(kind))
        if (f.name == name) return &f;
    return nullptr;
}

uint16_t RecordSize(RecordKind kind) { return kind == RecordKind::DropFile ? DoorInfo::kSize : NodeConfig::kSize; }
const char* RecordName(RecordKind kind) { return kind == RecordKind::DropFile ? "DoorInfo" : "NodeConfig"; }

std::optional<RecordKind> GuessRecordKind(const std::string& path, uint64_t size) {
    if (size == DoorInfo::kSize) return RecordKind::DropFile;
    if (size == NodeConfig::kSize) return RecordKind::NodeConfig;
    std::string base = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    std::string upper;
    for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("TQDOOR.", 0) == 0) return RecordKind::DropFile;
    if (upper.rfind("CONFIG.", 0) == 0) return RecordKind::NodeConfig;
    return std::nullopt;
}

std::string JsonQuote(const std::string& utf8) {
    std::string out = "\"";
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
        if (IsRankLevelN(f)) continue;  // shown together as rankLevels
        out += f.name + " = ";
        switch (f.kind) {
        case FieldKind::Text: out += "\"" + ShownText(record, f) + "\""; break;
        case FieldKind::Byte: out += std::to_string(record[f.offset]); break;
        case FieldKind::Boolean:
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
    std::string out = "{\n  \"record\": \"" + std::string(RecordName(kind)) + "\",\n  \"size\": " +
                      std::to_string(fileSize);
    std::string booleans;
    std::string macros;
    for (const Field& f : FieldsOf(kind)) {
        if (IsRankLevelN(f)) continue;
        if (IsMacroN(f)) {
            macros += std::string(macros.empty() ? "" : ",\n    ") + JsonQuote(TextValue(record, f));
            continue;
        }
        out += ",\n  \"" + f.name + "\": ";
        switch (f.kind) {
        case FieldKind::Text: out += JsonQuote(TextValue(record, f)); break;
        case FieldKind::Byte: out += std::to_string(record[f.offset]); break;
        case FieldKind::Boolean:
            out += record[f.offset] ? "true" : "false";
            booleans += std::string(booleans.empty() ? "" : ", ") + "\"" + f.name + "\": " + std::to_string(record[f.offset]);
            break;
        case FieldKind::Int32: out += std::to_string(LoadI32(record + f.offset)); break;
        case FieldKind::Real64: {
            double d = RealValue(record, f);
            out += std::isfinite(d) ? RealText(d) : "null";
            break;
        }
        case FieldKind::RankLevels: out += "[" + RankLevelsText(record, f, ", ") + "]"; break;
        }
    }
    if (!macros.empty()) out += ",\n  \"macros\": [\n    " + macros + "\n  ]";
    out += ",\n  \"booleanBytes\": {" + booleans + "}\n}\n";
    return out;
}

std::string ApplyAssignment(RecordKind kind, uint8_t* record, const std::string& assignment) {
    size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
        return "expected field=value, got \"" + assignment + "\"";
    std::string name = assignment.substr(0, equals);
    const Field* f = FindField(kind, name);
    if (!f) return "unknown field \"" + name + "\" in a " + RecordName(kind) + " record";
    return SetValue(record, *f, assignment.substr(equals + 1));
}

}  // namespace tqnode
