// tqnode's view of a record's bytes: which bytes a field owns, for the
// targets that show and change records.
#pragma once

#include <cstdint>

#include "tools/tqnode/dropfiles/records.h"

namespace fuzz {

// The bytes a field covers: a text its whole room, numbers their width.
inline uint16_t FieldWidth(const tqnode::Field& field) {
    switch (field.kind) {
    case tqnode::FieldKind::Text: return field.room;
    case tqnode::FieldKind::Byte:
    case tqnode::FieldKind::Boolean: return 1;
    case tqnode::FieldKind::Int32: return 4;
    case tqnode::FieldKind::Real64: return 8;
    case tqnode::FieldKind::RankLevels: return 5;
    }
    return 0;
}

inline bool Covers(const tqnode::Field& field, size_t offset) {
    return offset >= field.offset && offset < static_cast<size_t>(field.offset) + FieldWidth(field);
}

}  // namespace fuzz
