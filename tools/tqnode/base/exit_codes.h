// The exit codes of tqnode's commands, beside 0 for success.
#pragma once

namespace tqnode {

constexpr int kExitFailure = 1;  // a file or the database could not be used
constexpr int kExitUsage = 2;    // a wrong command line or a refused value

}  // namespace tqnode
