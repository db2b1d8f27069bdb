// DOOR.SYS: 31 lines in its first form, 52 in the extended one. The de facto
// standard: nearly every host writes it, and some read it back after the
// door for the values the door changed, so the door writes back the time
// left (lines 18 and 19) and the sysop's availability (line 8, the page
// bell), every other byte of the file as the host wrote it.
#pragma once

#include <optional>
#include <string>

#include "tools/tqnode/dropfiles/drop_file_text.h"
#include "tools/tqnode/dropfiles/line_rules.h"

namespace tqnode {

// Line 14, the password, is never read: a message that would quote its
// text (a host that left out a line before it), or a line that shows as it
// would, says so instead.
std::optional<HostCall> ReadDoorSys(DropFileText& text, const ReadSettings& settings, std::string& error);

// Line 1 is a COM port, lines 4 and 19 numbers (node, minutes left).
bool LooksLikeDoorSys(const DropFileText& text);

// The file after the door: the lines the door changed rewritten in place
// (the same text when nothing changed).
std::string DoorSysWrittenBack(const DropFileText& text, const HostCall& call, const DoorInfo& before,
                               const DoorInfo& after);

}  // namespace tqnode
