// A server's own lines on standard output and standard error, written so
// that they never hold it up: a reader that stops reading (a full pipe, a
// journal that lags, a terminal stopped with Ctrl-S) costs lines, never
// time. A line that cannot go at once is dropped and counted, and the next
// one that goes is preceded by a line that says how many were dropped.
// Any thread may write.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace tqnode {

// One of the two standard streams.
class LineWriter {
public:
    LineWriter(int fd, const char* name) : fd_(fd), name_(name) {}
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // From now on a write never waits. A pipe or a terminal is opened again
    // through /proc/self/fd (a description of this process's own, so that
    // making it non-blocking changes nothing for the programs that share the
    // original: the sysop's shell, a DOSBox child); a socket is written with
    // MSG_DONTWAIT; a regular file never keeps a writer waiting.
    void StopWaiting();

    // Text ending in a newline (one line or a few), written whole or not
    // at all.
    void Write(const char* text, size_t size);
    void Write(const std::string& text) { Write(text.data(), text.size()); }

    size_t Dropped();  // lines dropped so far

private:
    size_t TrySend(const char* data, size_t size);

    std::mutex mutex_;
    int fd_;
    int ownFd_ = -1;  // the stream opened again, when it was
    const char* name_;
    bool waits_ = true;
    bool socket_ = false;
    std::string rest_;  // the unsent end of a line that went in part: it goes first
    size_t dropped_ = 0, unnoted_ = 0;
};

LineWriter& StandardOutput();
LineWriter& StandardError();

// From now on standard output and standard error never wait: the two
// writers above stop waiting, and stdio's stdout and stderr become streams
// that write through them, line by line, so that every message of the
// process, whoever prints it, is bound by the same rule.
void StopWaitingForOutput();

// One line (newline included) on standard output or standard error.
inline void PrintOut(const std::string& line) { StandardOutput().Write(line); }
inline void PrintErr(const std::string& line) { StandardError().Write(line); }

}  // namespace tqnode
