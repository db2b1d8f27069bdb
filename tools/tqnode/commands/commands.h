// The commands of tqnode, one file each (init_command.cpp, record_commands.cpp
// for show, set and fields, user_command.cpp, serve_command.cpp,
// door_command.cpp (door and door32), nodes_command.cpp, console_command.cpp,
// backup_command.cpp for backup and restore); main.cpp
// has their table. Each takes the arguments after its name and gives the
// program's exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/tqnode/base/exit_codes.h"

namespace tqnode {

#ifndef TQ_VERSION
#define TQ_VERSION "unknown"
#endif
constexpr const char* kVersion = TQ_VERSION;  // the project's version, from the build

int CommandInit(const std::vector<std::string>& args);
int CommandShow(const std::vector<std::string>& args);
int CommandSet(const std::vector<std::string>& args);
int CommandFields(const std::vector<std::string>& args);
int CommandUser(const std::vector<std::string>& args);
int UserKey(const std::vector<std::string>& args);  // tqnode user key (user_key_command.cpp)
// Opens the user base of the BBS in `bbs` for `body`, which gives the exit
// code; a base that cannot be opened ends the command with its message. For
// every verb of tqnode user (user_command.cpp).
class UserBase;
int WithUserBase(const std::string& bbs, const std::function<int(UserBase& base, std::string& error)>& body);
int CommandServe(const std::vector<std::string>& args);
int CommandDoor(const std::vector<std::string>& args);
int CommandDoor32(const std::vector<std::string>& args);
int CommandNodes(const std::vector<std::string>& args);
int CommandConsole(const std::vector<std::string>& args);
int CommandBackup(const std::vector<std::string>& args);
int CommandRestore(const std::vector<std::string>& args);

// serve's settings file in the BBS directory, and what `tqnode init` writes
// there first: every option of serve commented out at its default.
constexpr const char* kServeSettingsFile = "serve.conf";
std::string SettingsPath(const std::string& bbs);
std::string ServeSettingsTemplate();

}  // namespace tqnode
