// What every kind of COM port line shares: when it touches its descriptor
// (the write schedule), the limits on what it buffers, and the bounded write
// at the end of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/uart_model.h"

namespace hostpc::serial {

// Descriptors are read and written at most this often (real time): enough
// for a line, and a busy program does not make a system call per port access.
constexpr uint64_t kTransportIntervalNs = 1000000;  // 1 ms
// Bytes waiting to be written that make a write happen at once.
constexpr size_t kWriteBatch = 512;
// Bytes from the caller held on the line before the descriptor is left unread
// (the caller's side then backs up, as a modem's buffer does).
constexpr size_t kLineBacklog = 4096;
// How long the buffered output may take to leave when the program ends.
constexpr int kFinishTimeoutMs = 2000;

// DCD, DSR and CTS: what a connected caller shows on the modem inputs.
constexpr uint8_t kCarrierLines = uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts;

// The host's monotonic clock.
uint64_t RealNs();
// The real time for a line's schedule: with the real clock the machine's
// time is real already; with the virtual one the host clock is asked only
// every 64th time (a busy program calls this on every port access).
uint64_t ScheduleRealNs(uint64_t nowNs);

std::string ErrnoText();
// "COM1" for 1.
std::string ComName(uint8_t comNumber);

// When a line touches its descriptor: at most one read and one write per
// millisecond (of machine time or of real time, whichever passes first), so
// a busy program does not make a system call per port access, and bytes
// leave in batches rather than one per write.
class IoSchedule {
public:
    bool ReadDue(uint64_t nowNs, uint64_t realNs) const {
        return nowNs - lastReadNs_ >= kTransportIntervalNs || realNs - lastReadRealNs_ >= kTransportIntervalNs;
    }
    void NoteRead(uint64_t nowNs, uint64_t realNs) {
        lastReadNs_ = nowNs;
        lastReadRealNs_ = realNs;
    }
    void NoteOutput(uint64_t nowNs, uint64_t realNs) {
        if (pending_) return;
        pending_ = true;
        blocked_ = false;
        sinceNs_ = nowNs;
        sinceRealNs_ = realNs;
    }
    bool WriteDue(uint64_t nowNs, uint64_t realNs, size_t size) const {
        if (!pending_) return false;
        if (!blocked_ && (size >= kWriteBatch || nowNs - sinceNs_ >= kTransportIntervalNs)) return true;
        return realNs - sinceRealNs_ >= kTransportIntervalNs;
    }
    // After a write: everything went, or the descriptor is full (then the
    // machine wakes on writability, and a retry waits a real millisecond).
    void NoteWritten(bool empty, uint64_t nowNs, uint64_t realNs) {
        pending_ = !empty;
        blocked_ = !empty;
        sinceNs_ = nowNs;
        sinceRealNs_ = realNs;
    }
    uint64_t DeadlineNs() const {
        return pending_ && !blocked_ ? sinceNs_ + kTransportIntervalNs : UINT64_MAX;
    }
    // Only a full descriptor is worth waking for when it becomes writable;
    // otherwise the batch deadline decides.
    bool Blocked() const { return pending_ && blocked_; }

private:
    uint64_t lastReadNs_ = 0;
    uint64_t lastReadRealNs_ = 0;
    bool pending_ = false;
    bool blocked_ = false;
    uint64_t sinceNs_ = 0;
    uint64_t sinceRealNs_ = 0;
};

// Writes everything, waiting for the descriptor up to timeoutMs in all.
void WriteAllBounded(int fd, bool isSocket, const std::string& data, int timeoutMs);

}  // namespace hostpc::serial
