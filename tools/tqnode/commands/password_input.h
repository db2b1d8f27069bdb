// A new password from the sysop for `tqnode user add` and `tqnode user
// passwd`: typed at the terminal without echo (twice, the same both times),
// or, when standard input is not a terminal, its first line. Never from the
// command line.
#pragma once

#include <string>

#include "tools/tqnode/accounts/password.h"

namespace tqnode {

// False with a message when no password was given, the two typed were not
// the same, or the password breaks the rules (NewPasswordProblem).
bool ReadNewPassword(const std::string& userName, Secret& password, std::string& error);

}  // namespace tqnode
