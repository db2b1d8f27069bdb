// A node's log (logs/node<n>.log: the door's standard output and error, and
// tqnode's own lines about the call), one per call.
#pragma once

#include <string>

namespace tqnode {

// A node's log for a new call: the logs of the last kNodeLogsKept calls are
// kept (path, path.1, path.2 ..., newest first), and the new one starts with
// `header`, one line.
constexpr int kNodeLogsKept = 10;
void BeginNodeLog(const std::string& path, const std::string& header);
// One more line of tqnode's own in the node's log of this call.
void AppendNodeLog(const std::string& path, const std::string& line);

}  // namespace tqnode
