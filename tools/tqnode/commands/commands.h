// The commands of tqnode that live in files of their own: the user base, the
// telnet front end, DOOR32.SYS sessions, the nodes in use and the sysop's
// console. Each takes the arguments after its name and gives the program's
// exit code.
#pragma once

#include <string>
#include <vector>

#include "tools/tqnode/base/exit_codes.h"

namespace tqnode {

#ifndef TQ_VERSION
#define TQ_VERSION "unknown"
#endif
constexpr const char* kVersion = TQ_VERSION;  // the project's version, from the build

int CommandUser(const std::vector<std::string>& args);
int CommandServe(const std::vector<std::string>& args);
int CommandDoor32(const std::vector<std::string>& args);
int CommandNodes(const std::vector<std::string>& args);
int CommandConsole(const std::vector<std::string>& args);

}  // namespace tqnode
