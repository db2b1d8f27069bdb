#include "tools/tqnode/server/session_log.h"

#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string SessionLogLine(const SessionLogEntry& e) {
    return "node=" + std::to_string(e.node) + " user=" + Quoted(e.user) +
           " start=" + LocalTime(e.start, kLogTimeFormat) + " end=" + LocalTime(e.end, kLogTimeFormat) +
           " ended=" + e.ended + " login=" + e.login + " in=" + std::to_string(e.bytesIn) + " out=" + std::to_string(e.bytesOut) +
           " peer=" + e.peer + (e.record.empty() ? "" : " record=" + e.record) + "\n";
}

std::string SessionLogPath(const std::string& bbsDir) { return bbsDir + "/sessions.log"; }

}  // namespace tqnode
