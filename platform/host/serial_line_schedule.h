// What every kind of COM port line shares: when it writes its descriptor
// (the write schedule), what it buffers and the limits on that, and the
// bounded write at the end of the program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/uart_model.h"

namespace hostpc::serial {

// While output flows a line writes its descriptor at most this often: all
// that the UART sent meanwhile goes in one write (11 or 12 bytes at 115200
// baud), so a flowing line costs one system call a millisecond, not one per
// byte. The far side sees the bytes at most this much later than the line
// would deliver them.
constexpr uint64_t kWriteIntervalNs = 1000000;  // 1 ms
// Bytes waiting to be written that make a write happen at once (an unpaced
// line, whose frames take no time).
constexpr size_t kWriteBatch = 512;
// Bytes from the caller held on the line before the descriptor is left unread
// (the caller's side then backs up, as a modem's buffer does).
constexpr size_t kLineBacklog = 4096;
// How long the buffered output may take to leave when the program ends.
constexpr int kFinishTimeoutMs = 2000;
// A caller that does not read what it is sent: once this much waits to be
// written, the caller is not read either (its keys would be echoed and its
// telnet negotiation answered, all to the same queue)...
constexpr size_t kOutputHighWater = 64 * 1024;
// ...and the line drops (carrier lost) when output has waited a while
// (HOSTPC_LINE_STALL, real time) without the descriptor taking a byte, or
// at once when this much waits.
constexpr uint64_t kDefaultOutputStallLimitNs = 60ull * 1000000000ull;  // 60 s
constexpr size_t kOutputLimit = 1024 * 1024;
uint64_t OutputStallLimitNs();
void SetOutputStallLimitNs(uint64_t ns);

// DCD, DSR and CTS: what a connected caller shows on the modem inputs.
constexpr uint8_t kCarrierLines = uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts;

std::string ErrnoText();
// "COM1" for 1.
std::string ComName(uint8_t comNumber);

// When a line writes what the UART sent: a byte that came after silence on
// the line (an echo, a lone key's answer) at once, so it leaves without
// delay; while output flows, at most one write a millisecond. Times are the
// machine's and only ever compared, never subtracted: a byte stamped later
// than the round that serves it waits for its own time rather than wrapping
// round to "long overdue".
class WriteSchedule {
public:
    // Bytes were queued at `atNs` (when their frame ended); `queued` is all
    // that now waits; `afterSilence`: the frame began on an idle line.
    void NoteQueued(uint64_t atNs, size_t queued, bool afterSilence) {
        if (!pending_) {
            pending_ = true;
            waitingSinceNs_ = atNs;
            dueNs_ = afterSilence ? atNs : std::max(atNs, NextSlotNs());
        }
        if (queued >= kWriteBatch) dueNs_ = std::min(dueNs_, atNs);
    }
    bool Due(uint64_t nowNs) const { return pending_ && !blocked_ && nowNs >= dueNs_; }
    // A write at `nowNs` took `written` bytes and left `left` (more than
    // none: the descriptor is full, and the line waits until it is writable).
    void NoteWritten(uint64_t nowNs, size_t written, size_t left) {
        wrote_ = true;
        lastWriteNs_ = nowNs;
        if (written > 0) waitingSinceNs_ = nowNs;
        pending_ = left > 0;
        blocked_ = left > 0;
    }
    // The full descriptor takes bytes again.
    void NoteWritable(uint64_t nowNs) {
        if (!blocked_) return;
        blocked_ = false;
        dueNs_ = nowNs;
    }
    // Nothing waits any more (the queue was dropped).
    void NoteCleared() { pending_ = blocked_ = false; }
    // The next write, or UINT64_MAX (nothing waits, or the descriptor is full).
    uint64_t DeadlineNs() const { return pending_ && !blocked_ ? dueNs_ : UINT64_MAX; }
    // When a byte queued now would be written: with the next write if one
    // waits, else at once after silence or in the next free slot.
    uint64_t NextWriteNs(bool afterSilence) const {
        if (pending_) return blocked_ ? UINT64_MAX : dueNs_;
        return afterSilence ? 0 : NextSlotNs();
    }
    bool Blocked() const { return blocked_; }
    // Since when output has waited without the descriptor taking a byte
    // (UINT64_MAX: nothing waits).
    uint64_t WaitingSinceNs() const { return pending_ ? waitingSinceNs_ : UINT64_MAX; }

private:
    uint64_t NextSlotNs() const { return wrote_ ? lastWriteNs_ + kWriteIntervalNs : 0; }

    bool pending_ = false;  // bytes wait to be written
    bool blocked_ = false;  // the last write found the descriptor full
    bool wrote_ = false;    // lastWriteNs_ is valid
    uint64_t dueNs_ = 0;
    uint64_t lastWriteNs_ = 0;
    uint64_t waitingSinceNs_ = 0;
};

// The bytes a line has still to write: appended at the end, taken from the
// front without moving the rest each time.
class OutputQueue {
public:
    void Append(const char* bytes, size_t size) { bytes_.append(bytes, size); }
    void Push(char byte) { bytes_.push_back(byte); }
    const char* Data() const { return bytes_.data() + head_; }
    size_t Size() const { return bytes_.size() - head_; }
    bool Empty() const { return Size() == 0; }
    void Consume(size_t count) {
        head_ += count;
        if (head_ == bytes_.size()) {
            Clear();
        } else if (head_ >= 4096 && head_ * 2 >= bytes_.size()) {
            bytes_.erase(0, head_);
            head_ = 0;
        }
    }
    void Clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    std::string bytes_;
    size_t head_ = 0;
};

// Writes what the queue holds until the descriptor takes no more (without
// waiting); what went is taken from the queue. Returns how many bytes went;
// `broken`: the descriptor failed (the far side is gone).
size_t WriteQueued(int fd, bool isSocket, OutputQueue& queue, bool& broken);

// Writes everything, waiting for the descriptor up to timeoutMs in all.
void WriteAllBounded(int fd, bool isSocket, const char* data, size_t size, int timeoutMs);

}  // namespace hostpc::serial
