// `tqnode set FILE field=value ...` arguments, any bytes: the first byte
// picks the record (even: the demo drop file, odd: the demo node
// configuration), the rest are assignments, one per line, applied in turn.
//
// Checks: a refused assignment leaves the record as it was; one that is
// taken changes only bytes of the field it names (a text only its length
// byte and the characters it now holds), and the field's value as tqnode
// gives it (FieldValueText), set again, changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/door_session.h"
#include "fuzz/support/record_fields.h"
#include "tools/tqnode/dropfiles/records.h"

namespace {

using namespace fuzz;
using tqnode::Field;
using tqnode::FieldKind;
using tqnode::RecordKind;

// The bytes an assignment taken for this field may change.
bool MayChange(const Field& field, const std::string& after, size_t offset) {
    if (!Covers(field, offset)) return false;
    if (field.kind != FieldKind::Text) return true;
    uint8_t length = static_cast<uint8_t>(after[field.offset]);
    return offset <= static_cast<size_t>(field.offset) + length;
}

void CheckOne(RecordKind kind, std::string& record, const std::string& assignment) {
    std::string changed = record;
    auto* bytes = reinterpret_cast<uint8_t*>(changed.data());
    std::string error = tqnode::ApplyAssignment(kind, bytes, assignment);
    if (!error.empty()) {
        FUZZ_REQUIRE(changed == record, "a refused assignment changes nothing: " + Shown(assignment));
        return;
    }
    std::string name = assignment.substr(0, assignment.find('='));
    const Field* field = tqnode::FindField(kind, name);
    FUZZ_REQUIRE(field != nullptr, "an assignment is taken only for a field that exists: " + Shown(name));
    for (size_t i = 0; i < record.size(); ++i)
        if (changed[i] != record[i] && !MayChange(*field, changed, i))
            Fail("setting " + name + " changes byte " + std::to_string(i) + ": " + Shown(assignment));

    std::string again = changed;
    std::string value = tqnode::FieldValueText(bytes, *field);
    error = tqnode::ApplyAssignment(kind, reinterpret_cast<uint8_t*>(again.data()), name + "=" + value);
    FUZZ_REQUIRE(error.empty(), "the value tqnode gives for " + name + " is taken back: " + Shown(value) + ": " + error);
    FUZZ_REQUIRE(again == changed, "setting " + name + " to its own value changes nothing: " + Shown(value));
    record = changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    RecordKind kind = input.Byte() % 2 == 0 ? RecordKind::DropFile : RecordKind::NodeConfig;
    std::string record = kind == RecordKind::DropFile ? Bytes(FixtureDropFile()) : Bytes(FixtureConfig());
    std::string_view rest = input.Rest();
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string assignment(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        CheckOne(kind, record, assignment);
    }
    return 0;
}
