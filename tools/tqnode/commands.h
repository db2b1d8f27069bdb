// The commands of tqnode that deal with callers: the user base, the telnet
// front end and DOOR32.SYS sessions. Each takes the arguments after its name
// and gives the program's exit code.
#pragma once

#include <string>
#include <vector>

namespace tqnode {

constexpr int kExitFailure = 1;  // a file or the database could not be used
constexpr int kExitUsage = 2;    // a wrong command line or a refused value

int CommandUser(const std::vector<std::string>& args);
int CommandServe(const std::vector<std::string>& args);
int CommandDoor32(const std::vector<std::string>& args);

}  // namespace tqnode
