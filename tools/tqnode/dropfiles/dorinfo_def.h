// DORINFOx.DEF: thirteen lines, BBS name, sysop's first and last name, COM
// port, "<baud> BAUD,N,8,1", a reserved 0, the caller's first and last name,
// location, graphics, security level, minutes left, -1. The x of the name
// follows the node: DORINFO1..9 for nodes 1 to 9, DORINFO0 for node 10,
// DORINFOA..Z for 11 to 36. The host does not read it back.
#pragma once

#include <optional>
#include <string>

#include "tools/tqnode/dropfiles/drop_file_text.h"
#include "tools/tqnode/dropfiles/line_rules.h"

namespace tqnode {

std::optional<HostCall> ReadDorinfoDef(const DropFileText& text, const ReadSettings& settings, std::string& error);

// The node a file name stands for (DORINFO7.DEF, dorinfoa.def: 7, 11),
// without regard to case; 0 for a name that tells none (DORINFO.DEF).
int DorinfoNode(const std::string& fileName);
// The file name for a node ("DORINFO1.DEF" ... "DORINFOZ.DEF"); empty past 36.
std::string DorinfoName(int node);

// Line 4 a COM port without a colon and line 5 "... BAUD ...".
bool LooksLikeDorinfoDef(const DropFileText& text);

}  // namespace tqnode
