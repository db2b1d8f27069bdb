// The machine-free parts of the DOS runtime, run on the host: the heap's
// free list, the command-tail split and the environment lookup.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/dos/dos_text.h"
#include "platform/dos/heap.h"

namespace {

// ---------------------------------------------------------------------------
// Heap.

struct Arena {
    // Aligned to 8 so that an offset divisible by 8 is also an address divisible by 8. The array
    // is the upper limit for the size given to the constructor, which may be less than 4096.
    alignas(8) uint8_t bytes[4096] = {};
    dosrt::HeapArena heap;
    explicit Arena(uint32_t size) { heap.Init(bytes, size); }
    uint32_t OffsetOf(void* p) const { return static_cast<uint32_t>(static_cast<uint8_t*>(p) - bytes); }
};

// Traces the rounding at both ends: an arena of 1003 counts as 1000, and a request for 9 takes 16
// and leaves 984. A request for 1001 needs 1008 and is refused, an arena of 7 rounds down to
// nothing, and a request for 0 gets null at no cost.
TEST(DosHeap, SizeIsWholeGranulesAndAllocationsFitIt) {
    struct Case {
        uint32_t arena;
        uint32_t request;
        bool granted;
        uint32_t freeAfter;  // arena rounded down to 8, less the request rounded up to 8
    } cases[] = {
        {1003, 1, true, 1000 - 8}, {1000, 8, true, 992},  {1000, 9, true, 984},
        {1000, 1000, true, 0},     {1000, 1001, false, 1000}, {1000, 0, false, 1000},
        {7, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.arena << " " << c.request);
        Arena a(c.arena);
        void* p = a.heap.Alloc(c.request);
        EXPECT_EQ(p != nullptr, c.granted);
        EXPECT_EQ(a.heap.FreeBytes(), c.freeAfter);
        if (p) {
            EXPECT_EQ(a.OffsetOf(p) % 8, 0u);
        }
    }
}

// The sizes take 2152 + 1000 + 104 + 600 = 3856 bytes, so 240 stay free beside them. In the last
// two orders the block freed last was allocated between two that are already free, so it has to
// join both sides.
TEST(DosHeap, FreeingInAnyOrderGivesBackOneWholeBlock) {
    const uint32_t sizes[] = {2148, 1000, 100, 600};
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        Arena a(4096);
        void* blocks[4];
        // The pointer is stored inside the assertion, so a refused allocation ends the test before
        // a null reaches Free.
        for (int i = 0; i < 4; ++i) ASSERT_NE(blocks[i] = a.heap.Alloc(sizes[i]), nullptr);
        // Free is told the size originally requested, not the rounded one. A request for 8 costs
        // exactly 8, which leaves no room for a header that could remember it.
        for (int i : order) EXPECT_TRUE(a.heap.Free(blocks[i], sizes[i]));
        EXPECT_EQ(a.heap.FreeBytes(), 4096u);
        // The total would also be 4096 if the free space were still in pieces. The largest block,
        // and an allocation of the full size, show that the pieces were joined.
        EXPECT_EQ(a.heap.LargestFreeBlock(), 4096u);
        EXPECT_NE(a.heap.Alloc(4096), nullptr);
    }
}

TEST(DosHeap, FirstFitReusesTheHoleAndBadFreesChangeNothing) {
    Arena a(1024);
    void* x = a.heap.Alloc(100);
    void* y = a.heap.Alloc(200);
    void* z = a.heap.Alloc(100);
    ASSERT_TRUE(x && y && z);
    EXPECT_TRUE(a.heap.Free(y, 200));
    EXPECT_EQ(a.heap.Alloc(150), y);  // first fit: the hole left by y

    // 104 + 152 + 104 bytes are in use here, so this is 664. The refused frees below are all
    // checked by the one comparison at the end: 664 plus the 104 that z gives back.
    uint32_t before = a.heap.FreeBytes();
    EXPECT_FALSE(a.heap.Free(x, 0));                                      // no size
    EXPECT_FALSE(a.heap.Free(nullptr, 8));                                // nil
    // Within the 4096-byte array, so the pointer itself is valid, but beyond the 1024 bytes the
    // heap was given.
    EXPECT_FALSE(a.heap.Free(a.bytes + 2048, 8));                         // outside the arena
    EXPECT_FALSE(a.heap.Free(static_cast<uint8_t*>(x) + 4, 8));           // not on a granule
    EXPECT_FALSE(a.heap.Free(a.bytes + 1024 - 8, 16));                    // runs past the end
    EXPECT_TRUE(a.heap.Free(z, 100));
    EXPECT_FALSE(a.heap.Free(z, 100));                                    // twice
    EXPECT_EQ(a.heap.FreeBytes(), before + 104);
}

// Random allocations and frees against a model of who owns each byte.
TEST(DosHeap, RandomUseNeverOverlapsAndAccountsEveryByte) {
    // A fixed seed gives the same sequence on each host, so a failing step can be repeated.
    std::mt19937 random(7);
    Arena a(4000);
    std::map<void*, uint32_t> live;
    // One entry per arena byte: the step that allocated it, or -1 while it is free. Just the
    // requested bytes are marked; the padding up to the granule shows up in the used count
    // instead.
    std::vector<int> owner(4000, -1);
    uint32_t used = 0;
    for (int step = 0; step < 3000; ++step) {
        if (live.empty() || random() % 3 != 0) {
            uint32_t size = 1 + random() % 700;
            void* p = a.heap.Alloc(size);
            if (!p) {
                // A refusal is right just when no single free block is large enough. The total may
                // still exceed the request if the free space is scattered.
                EXPECT_LT(a.heap.LargestFreeBlock(), size);
                continue;
            }
            uint32_t at = a.OffsetOf(p);
            ASSERT_LE(at + size, 4000u);
            for (uint32_t i = at; i < at + size; ++i) ASSERT_EQ(owner[i], -1) << "overlap at " << i;
            for (uint32_t i = at; i < at + size; ++i) owner[i] = step;
            live[p] = size;
            // The heap charges whole granules: a request for 1 adds 8, one for 700 adds 704.
            used += (size + 7) / 8 * 8;
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            uint32_t at = a.OffsetOf(it->first);
            for (uint32_t i = at; i < at + it->second; ++i) owner[i] = -1;
            ASSERT_TRUE(a.heap.Free(it->first, static_cast<uint16_t>(it->second)));
            used -= (it->second + 7) / 8 * 8;
            // Erased last, because the steps above still read the pointer and the size through the
            // iterator.
            live.erase(it);
        }
        ASSERT_EQ(a.heap.FreeBytes(), 4000u - used);
    }
}

// ---------------------------------------------------------------------------
// Command tail.

std::vector<std::string> Split(const std::string& tail, int length = -1) {
    // Parses a tail and collects its arguments. A negative length means the tail's own size; an
    // explicit one can stop short of the end or run past a CR.
    dosrt::CommandLine line;
    line.Parse(reinterpret_cast<const uint8_t*>(tail.data()),
               static_cast<uint8_t>(length < 0 ? tail.size() : length));
    std::vector<std::string> out;
    // Arguments count from 1. A tail cut at 127 characters holds at most 64 words, so the 8-bit
    // index can't wrap.
    for (uint8_t i = 1; i <= line.Count(); ++i) {
        char value[130];
        line.Get(i, value, sizeof value);
        out.push_back(value);
    }
    return out;
}

TEST(DosCommandLine, SplitsTheTailAtBlanksAndTabsUpToCrOrLength) {
    using V = std::vector<std::string>;
    // With length 5, " ab cd" is read as " ab c" and its last word becomes "c". With length 7 the
    // CR in " ab\r cd" ends the tail first, and "cd" is not seen.
    struct Case {
        const char* name;
        std::string tail;
        int length;
        V expected;
    } cases[] = {
        {"usual", " 1 C:\\BBS\r", -1, V{"1", "C:\\BBS"}},
        {"blanks and tabs", "\t 7 \t  x\ty \r", -1, V{"7", "x", "y"}},
        {"empty", "\r", -1, V{}},
        {"only blanks", "    \r", -1, V{}},
        {"no CR, length ends it", " ab cd", 5, V{"ab", "c"}},
        {"CR before length", " ab\r cd", 7, V{"ab"}},
        {"no blank before", "$1F", -1, V{"$1F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split(c.tail, c.length), c.expected);
    }
}

TEST(DosCommandLine, LongTailIsCutAt127AndValuesAtCapacity) {
    std::string tail(" ");
    tail += std::string(200, 'a');
    auto args = Split(tail, 200);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].size(), 126u);  // 127 characters, the first a blank

    dosrt::CommandLine line;
    const uint8_t text[] = " abcdef gh\r";
    line.Parse(text, sizeof text - 1);
    char value[8];
    // The capacity includes the terminating zero, so 4 leaves room for three characters.
    line.Get(1, value, 4);
    EXPECT_STREQ(value, "abc");
    // There are two arguments, so 3 is out of range. The buffer still holds "abc", so the empty
    // result shows that Get clears it.
    line.Get(3, value, sizeof value);
    EXPECT_STREQ(value, "");
    line.Get(0, value, sizeof value);
    EXPECT_STREQ(value, "");
}

// ---------------------------------------------------------------------------
// Environment.

TEST(DosEnvironment, FindsWholeNamesWithoutRegardToCase) {
    // The length is spelled out because the literal contains zeros: 23 + 14 + 7 + 7 bytes for the
    // four strings, and 1 for the empty string that ends the block.
    const std::string block("COMSPEC=Z:\\COMMAND.COM\0SYSTEM=C:\\BBS\0EMPTY=\0EQ=a=b\0\0", 52);
    auto read = [&block](uint16_t at) { return static_cast<uint8_t>(block[at]); };
    // "SYS" and "SYSTEMX" are a shorter and a longer near miss of SYSTEM, and "C:\\BBS" is a
    // value, not a name. "EQ" splits at its first equals sign, so the rest, "a=b", is the value.
    struct Case {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"SYSTEM", true, "C:\\BBS"}, {"system", true, "C:\\BBS"}, {"SYS", false, ""},
        {"SYSTEMX", false, ""},      {"EMPTY", true, ""},         {"EQ", true, "a=b"},
        {"COMSPEC", true, "Z:\\COMMAND.COM"}, {"", false, ""},   {"C:\\BBS", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char value[32] = "untouched";
        bool found = dosrt::FindEnvironmentValue(read, static_cast<uint16_t>(block.size()), c.name, value, sizeof value);
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST(DosEnvironment, StaysInsideTheLimitAndCutsAtCapacity) {
    const std::string block("A=12345\0B=xyz", 13);  // no final empty string
    std::vector<uint16_t> reads;
    auto read = [&](uint16_t at) {
        // Offsets are recorded because reading one past the end of a std::string yields a zero
        // instead of failing, and would go unnoticed.
        reads.push_back(at);
        return static_cast<uint8_t>(block[at]);
    };
    char value[4];
    EXPECT_TRUE(dosrt::FindEnvironmentValue(read, 13, "A", value, sizeof value));
    EXPECT_STREQ(value, "123");
    // The limit of 12 stops before the z. All of "xyz" would fit the buffer, so this cut comes
    // from the limit and not from the capacity.
    EXPECT_TRUE(dosrt::FindEnvironmentValue(read, 12, "B", value, sizeof value));
    EXPECT_STREQ(value, "xy");
    EXPECT_FALSE(dosrt::FindEnvironmentValue(read, 13, "C", value, sizeof value));
    for (uint16_t at : reads) EXPECT_LT(at, 13);
}

}  // namespace
