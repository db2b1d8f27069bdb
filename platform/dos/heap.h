// The program's heap: a first-fit free list over one fixed stretch of the
// data segment, for the serial driver's records and buffers.
//
// Callers give the size back when they free (as the driver does), so blocks
// carry no header. Sizes are rounded up to 8 bytes; the free list is kept in
// address order and neighbours are merged, so freeing everything gives back
// one block of the whole arena. A free of a block that is not wholly
// allocated (a double free, a foreign pointer) is refused and changes
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dosrt {

class HeapArena {
public:
    static constexpr uint32_t kGranule = 8;

    // The arena is [begin, begin + size); size is cut down to whole granules.
    void Init(void* begin, uint32_t size) {
        base_ = static_cast<uint8_t*>(begin);
        size_ = size - size % kGranule;
        first_ = kNone;
        if (size_ >= kGranule) {
            first_ = 0;
            Node(0).size = size_;
            Node(0).next = kNone;
        }
    }

    void* Alloc(uint32_t size) {
        if (size == 0 || size > size_) return nullptr;
        size = RoundUp(size);
        uint32_t previous = kNone;
        for (uint32_t at = first_; at != kNone; previous = at, at = Node(at).next) {
            FreeNode& node = Node(at);
            if (node.size < size) continue;
            uint32_t rest = node.size - size;
            uint32_t next = node.next;
            if (rest > 0) {
                uint32_t split = at + size;
                Node(split).size = rest;
                Node(split).next = next;
                next = split;
            }
            Link(previous, next);
            return base_ + at;
        }
        return nullptr;
    }

    // Returns false (and changes nothing) for a block that is not allocated.
    bool Free(void* block, uint32_t size) {
        if (block == nullptr || size == 0) return false;
        uint8_t* bytes = static_cast<uint8_t*>(block);
        if (bytes < base_ || bytes >= base_ + size_) return false;
        uint32_t at = static_cast<uint32_t>(bytes - base_);
        size = RoundUp(size);
        if (at % kGranule != 0 || size > size_ - at) return false;
        uint32_t previous = kNone;
        uint32_t next = first_;
        while (next != kNone && next < at) {
            previous = next;
            next = Node(next).next;
        }
        // Overlap with a free neighbour means the block is not (all) ours.
        if (previous != kNone && previous + Node(previous).size > at) return false;
        if (next != kNone && at + size > next) return false;

        Node(at).size = size;
        Node(at).next = next;
        Link(previous, at);
        if (next != kNone && at + size == next) {
            Node(at).size += Node(next).size;
            Node(at).next = Node(next).next;
        }
        if (previous != kNone && previous + Node(previous).size == at) {
            Node(previous).size += Node(at).size;
            Node(previous).next = Node(at).next;
        }
        return true;
    }

    uint32_t FreeBytes() const {
        uint32_t total = 0;
        for (uint32_t at = first_; at != kNone; at = NodeAt(at).next) total += NodeAt(at).size;
        return total;
    }

    uint32_t LargestFreeBlock() const {
        uint32_t largest = 0;
        for (uint32_t at = first_; at != kNone; at = NodeAt(at).next)
            if (NodeAt(at).size > largest) largest = NodeAt(at).size;
        return largest;
    }

    uint32_t Size() const { return size_; }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct FreeNode {
        uint32_t size;  // bytes in this free block, a multiple of kGranule
        uint32_t next;  // offset of the next free block, or kNone
    };
    static_assert(sizeof(FreeNode) <= kGranule);

    static uint32_t RoundUp(uint32_t size) { return (size + kGranule - 1) & ~(kGranule - 1); }
    FreeNode& Node(uint32_t at) { return *reinterpret_cast<FreeNode*>(base_ + at); }
    const FreeNode& NodeAt(uint32_t at) const { return *reinterpret_cast<const FreeNode*>(base_ + at); }
    void Link(uint32_t previous, uint32_t next) {
        if (previous == kNone) first_ = next;
        else Node(previous).next = next;
    }

    uint8_t* base_ = nullptr;
    uint32_t size_ = 0;
    uint32_t first_ = kNone;
};

}  // namespace dosrt
