// DOOR32.SYS: eleven lines, comm type, handle, baud, BBS name, user number,
// real name, alias, security level, minutes left, emulation, node. The host
// does not read it back.
#pragma once

#include <optional>
#include <string>

#include "tools/tqnode/dropfiles/drop_file_text.h"
#include "tools/tqnode/dropfiles/line_rules.h"

namespace tqnode {

// The call the file describes; nothing, with the reason, when a line the
// call needs is missing or does not read.
std::optional<HostCall> ReadDoor32Sys(const DropFileText& text, const ReadSettings& settings, std::string& error);

// Whether the text looks like a DOOR32.SYS: a comm type 0 to 2 on line 1
// and a number on lines 2, 9 and 11.
bool LooksLikeDoor32Sys(const DropFileText& text);

}  // namespace tqnode
