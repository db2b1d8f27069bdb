// --bbs DIR, as every command that works on a BBS takes it: a directory
// that is a BBS (it has a node configuration, CONFIG.<n>), never one made
// or read as empty because a name was mistyped.
#pragma once

#include <string>

#include "tools/tqnode/commands/command_line.h"

namespace tqnode {

// Why `dir` is no BBS directory (none there, no directory, no CONFIG.<n>),
// in words that follow "--bbs "; empty when it is one.
std::string NotABbs(const std::string& dir);

// Declares the required option --bbs DIR, refusing a directory NotABbs
// names (exit code 2).
CommandLine& BbsOption(CommandLine& line, std::string& target, const char* help);

}  // namespace tqnode
