// A record file for `tqnode show`, any bytes: a node configuration when it
// has that size, otherwise a drop file (cut or filled with zeros to its size).
//
// Checks: the text form is UTF-8 with one line per field and no control byte
// but the line ends (a record's ESC or LF shows as its glyph); the JSON form
// parses, says the record's kind and size, and gives every number and text
// as FieldValueText does; every field's value, given back to `tqnode set`
// (ApplyAssignment), is taken and leaves the record as it was, except a
// text whose length byte was beyond its room (it comes back at the room); a
// byte outside the range `set` takes (a COM port 0, a colour 16) and a
// transfer amount that is no finite number are refused and change nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/byte_record.h"
#include "fuzz/support/check.h"
#include "fuzz/support/record_fields.h"
#include "tools/tqnode/dropfiles/records.h"

namespace {

using namespace fuzz;
using tqnode::Field;
using tqnode::FieldKind;
using tqnode::RecordKind;

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 9;
        if (extra == 9 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

void CheckJson(RecordKind kind, const std::string& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    std::string shown = tqnode::ShowJson(kind, bytes, record.size());
    nlohmann::json json = nlohmann::json::parse(shown, nullptr, false);
    FUZZ_REQUIRE(!json.is_discarded(), "show --json gives JSON: " + Shown(shown, 400));
    FUZZ_REQUIRE(json["record"] == tqnode::RecordName(kind), "show --json names the record");
    FUZZ_REQUIRE(json["size"] == record.size(), "show --json gives the file's size");
    for (const Field& f : tqnode::FieldsOf(kind)) {
        if (!json.contains(f.name)) continue;  // macros and single rank levels are shown in lists
        const nlohmann::json& value = json[f.name];
        std::string expected = tqnode::FieldValueText(bytes, f);
        switch (f.kind) {
        case FieldKind::Text:
            FUZZ_REQUIRE(value.is_string() && value.get<std::string>() == expected, "show --json gives " + f.name + " as text");
            break;
        case FieldKind::Byte:
        case FieldKind::Int32:
            FUZZ_REQUIRE(value.is_number_integer() && std::to_string(value.get<int64_t>()) == expected,
                    "show --json gives " + f.name + " as its number " + expected);
            break;
        case FieldKind::Boolean:
            FUZZ_REQUIRE(value.is_boolean() && value.get<bool>() == (bytes[f.offset] != 0), "show --json gives " + f.name);
            break;
        case FieldKind::Real64: {
            uint64_t bits = LoadU64(bytes + f.offset);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d))
                FUZZ_REQUIRE(value.is_number() && value.get<double>() == d, "show --json gives " + f.name + " exactly");
            else
                FUZZ_REQUIRE(value.is_null(), "show --json gives a non-finite " + f.name + " as null");
            break;
        }
        case FieldKind::RankLevels:
            FUZZ_REQUIRE(value.is_array() && value.size() == 5, "show --json gives five rank levels");
            break;
        }
    }
}

void CheckValuesGoBack(RecordKind kind, const std::string& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    for (const Field& f : tqnode::FieldsOf(kind)) {
        std::string copy = record;
        auto* target = reinterpret_cast<uint8_t*>(copy.data());
        std::string value = tqnode::FieldValueText(bytes, f);
        std::string error = tqnode::ApplyAssignment(kind, target, f.name + "=" + value);
        bool outOfRange = f.kind == FieldKind::Byte && (bytes[f.offset] < f.minimum || bytes[f.offset] > f.maximum);
        bool notFinite = f.kind == FieldKind::Real64 && (value == "nan" || value == "inf" || value == "-inf");
        if (outOfRange || notFinite) {
            FUZZ_REQUIRE(!error.empty() && copy == record,
                    "a value that set does not take is refused and nothing changes: " + f.name + "=" + value);
            continue;
        }
        FUZZ_REQUIRE(error.empty(), "set takes back the value show gives: " + f.name + "=" + Shown(value) + ": " + error);
        std::string expected = record;
        if (f.kind == FieldKind::Text && bytes[f.offset] > f.room - 1)
            expected[f.offset] = static_cast<char>(f.room - 1);  // the length as the door reads it
        for (size_t i = 0; i < record.size(); ++i)
            if (copy[i] != expected[i])
                Fail("setting " + f.name + " to the value show gives changes byte " + std::to_string(i) +
                     (Covers(f, i) ? " of the field" : " outside the field"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordKind kind = size == tqnode::RecordSize(RecordKind::NodeConfig) ? RecordKind::NodeConfig : RecordKind::DropFile;
    std::string record(reinterpret_cast<const char*>(data), size);
    record.resize(tqnode::RecordSize(kind), '\0');

    std::string text = tqnode::ShowText(kind, reinterpret_cast<const uint8_t*>(record.data()));
    FUZZ_REQUIRE(IsUtf8(text), "show gives UTF-8");
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
        FUZZ_REQUIRE(c == '\n' || static_cast<unsigned char>(c) >= 0x20, "show gives the terminal no control byte: " + Shown(text, 2000));
    }
    size_t fields = 0;
    for (const Field& f : tqnode::FieldsOf(kind)) fields += f.name.rfind("rankLevel", 0) != 0 || f.kind != FieldKind::Byte;
    FUZZ_REQUIRE(lines == fields, "show gives one line per field: " + std::to_string(lines) + " for " + std::to_string(fields));

    CheckJson(kind, record);
    CheckValuesGoBack(kind, record);
    return 0;
}
