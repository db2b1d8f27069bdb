// CHAIN.TXT: 31 lines, user number, alias, real name, a blank, age, sex,
// gold, last date, columns, rows, security level, two flags, ANSI 1/0, a
// flag, seconds allowed, two directories, two log names, baud or "KB", COM
// port, BBS name, sysop name, seconds past midnight at logon, a flag,
// kilobytes and files up and down, "8N1". It tells no node. The host does
// not read it back.
#pragma once

#include <optional>
#include <string>

#include "tools/tqnode/dropfiles/drop_file_text.h"
#include "tools/tqnode/dropfiles/line_rules.h"

namespace tqnode {

std::optional<HostCall> ReadChainTxt(const DropFileText& text, const ReadSettings& settings, std::string& error);

// 30 or 31 lines, line 14 a 0 or 1 and line 21 "KB" or a number.
bool LooksLikeChainTxt(const DropFileText& text);

}  // namespace tqnode
