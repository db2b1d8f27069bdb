// SIGTERM, SIGINT or SIGHUP: the callers told, the doors' lines closed so
// that they write their records, and the line that says the server stopped.
#include "tools/tqnode/server/server_loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tools/tqnode/base/output_lines.h"

namespace tqnode::serving {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(2);  // on SIGTERM: for doors to end and last words to go

}  // namespace

// SIGTERM, SIGINT or SIGHUP (the sysop's terminal closed, an ssh session
// lost): the server ends now. Every caller still connected is
// told and hung up; the doors' lines close (they end as for a lost carrier,
// writing the drop file back) and they get a moment to end; the server then
// leaves.
void Server::StopAll(int signal) {
    stopping_ = true;
    stopSignal_ = signal;
    stopDeadline_ = Clock::now() + kStopGrace;
    CloseFd(listenFd_);
    CloseFd(sshListenFd_);
    for (PendingHeader& h : headers_) {
        ForgetHeader(h.accepted.fd);
        close(h.accepted.fd);
    }
    headers_.clear();
    web_.Stop();
    for (auto& [id, session] : sessions_) {
        Session& s = *session;
        Touch(s);
        if (s.Connected() && (s.phase == Phase::Login || s.phase == Phase::Door)) {
            Say(s, "\r\n\r\nThe BBS is going down now. Please call again later.\r\n");
            ++callersToldOfStop_;
        }
        if (s.phase == Phase::Login) {
            LogSession(s, "bbs-stopped");
            ReleaseNode(s);
            CloseAfterWords(s);
        } else if (s.phase == Phase::Door) {
            // The line dropped: the door ends as for a lost carrier, its
            // drop file written back; SIGTERM only if it has not within half
            // the moment, SIGKILL when the moment is over.
            s.door.CloseLine();
            s.door.Input().clear();
            s.killDeadline = Clock::now() + kStopGrace / 2;
            if (s.Connected()) {
                s.closeDeadline = stopDeadline_;
                FlushCaller(s, Clock::now());
            }
        }
    }
}

// What is left when the stop's moment is over: doors that did not end are
// killed and their calls logged; the line that says the server stopped.
void Server::EndAfterStop() {
    for (auto& [id, session] : sessions_) {
        Session& s = *session;
        if (s.phase != Phase::Door) continue;
        if (!s.door.HasExited()) {
            s.door.Signal(SIGKILL);
            int status = 0;
            waitpid(s.door.Pid(), &status, 0);
            s.door.Exited(status);
        }
        FinishDoor(s);
    }
    // The calls that got no line of their own are summed up now; the
    // records of those calls, and every line of the log, before the end.
    SummariseCalls(Clock::now(), true);
    WaitForJobs();
    if (unsavedKept_)
        std::fprintf(stderr, "tqnode: records of calls that the user base did not take wait in %s/unsaved for the next "
                             "start\n", dir_.c_str());
    if (logsBehind_)
        std::fprintf(stderr, "tqnode: lines of the logs that the disk had no room for are lost (standard output had "
                             "the calls' lines)\n");
    for (auto& [id, session] : sessions_)
        if (session->Connected()) session->caller->Close();
    const char* by = stopSignal_ == SIGINT ? "SIGINT" : stopSignal_ == SIGHUP ? "SIGHUP" : "SIGTERM";
    PrintOut(std::string("stopped by ") + by + ": " +
              std::to_string(callersToldOfStop_) + " caller" + (callersToldOfStop_ == 1 ? "" : "s") +
              " told and hung up\n");
}

// The loop has stopped: the jobs still out run to their end, and so does
// what their answers give to do (a call's line after its record is stored).
void Server::WaitForJobs() {
    do {
        users_.WaitIdle();
        disk_.WaitIdle();
    } while (done_.RunAll());
}

}  // namespace tqnode::serving
