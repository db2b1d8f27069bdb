// platform/platform.h for real-mode MS-DOS on a 386 or later: port I/O, the
// interrupt flag, vectors through DOS, the serial driver's interrupt
// entries, BIOS ticks and services, text video memory, the keyboard through
// the BIOS, delays, the heap in the data segment, and DOS files.
//
// The console window itself is platform/common/console.cpp, built on the
// video cell and BIOS calls here.
#include <cstdint>

#include "platform/dos/dos_runtime.h"
#include "platform/dos/heap.h"
#include "platform/platform.h"

extern "C" {
extern uint8_t __heap_start[];
extern uint8_t __heap_end[];
}

namespace {

constexpr uint16_t kInterruptFlag = 0x0200;
constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kBiosTickOffset = 0x006C;

// A key read by ConsoleKeyPressed's look-ahead: an extended key gives 0
// first and its scan code on the next read.
uint8_t pendingScanCode;
bool scanCodePending;

dosrt::HeapArena heap;
bool heapReady;

dosrt::HeapArena& Heap() {
    if (!heapReady) {
        heap.Init(__heap_start, static_cast<uint32_t>(__heap_end - __heap_start));
        heapReady = true;
    }
    return heap;
}

uint16_t DosCall(DosRegisters& r) {
    dosrt::Interrupt(0x21, r);
    return r.carry() ? r.ax : 0;
}

uint16_t Offset(const void* pointer) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer)); }

}  // namespace

namespace pc {

// ---------------------------------------------------------------------------
// Port I/O and the interrupt flag.
uint8_t InPort(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void OutPort(uint16_t port, uint8_t value) { asm volatile("outb %0, %w1" ::"a"(value), "Nd"(port)); }

InterruptState SaveAndDisableInterrupts() {
    uint16_t flags;
    asm volatile("pushfw\n\tpopw %w0\n\tcli" : "=r"(flags)::"memory");
    return flags;
}

// Only the interrupt flag is put back; the other flags are the compiler's.
void RestoreInterrupts(InterruptState saved) {
    if (saved & kInterruptFlag) asm volatile("sti" ::: "memory");
    else asm volatile("cli" ::: "memory");
}

void EnableInterrupts() { asm volatile("sti" ::: "memory"); }

// ---------------------------------------------------------------------------
// Vectors.
VectorAddress GetInterruptVector(uint8_t vector) {
    DosRegisters r;
    r.ax = static_cast<uint16_t>(0x3500 | vector);
    dosrt::Interrupt(0x21, r);
    return (static_cast<uint32_t>(r.es) << 16) | r.bx;
}

void SetInterruptVector(uint8_t vector, VectorAddress address) {
    dosrt::NoteVectorChange(vector);
    DosRegisters r;
    r.ax = static_cast<uint16_t>(0x2500 | vector);
    r.dx = static_cast<uint16_t>(address);
    r.ds = static_cast<uint16_t>(address >> 16);
    dosrt::Interrupt(0x21, r);
}

VectorAddress BindInterruptEntry(uint8_t entry, InterruptBody body) {
    static_assert(sizeof(InterruptBody) == sizeof(DosBody));
    using Entry = void (*)();
    constexpr Entry kEntries[4] = {DosInterruptEntry1, DosInterruptEntry2, DosInterruptEntry3, DosInterruptEntry4};
    if (entry < 1 || entry > 4) return 0;
    InterruptState s = SaveAndDisableInterrupts();
    dosInterruptBodies[entry - 1] = body;
    RestoreInterrupts(s);
    return (static_cast<uint32_t>(DosCodeSegment()) << 16) | Offset(reinterpret_cast<const void*>(kEntries[entry - 1]));
}

// ---------------------------------------------------------------------------
// BIOS data and services.
uint32_t BiosTicks() {
    uint32_t ticks;
    asm volatile(
        "pushfw\n\t"
        "cli\n\t"
        "movw %w1, %%fs\n\t"
        "movl %%fs:(%k2), %0\n\t"
        "popfw"
        : "=r"(ticks)
        : "r"(kBiosDataSegment), "r"(static_cast<uint32_t>(kBiosTickOffset))
        : "memory");
    return ticks;
}

uint8_t PeekByte(uint16_t segment, uint16_t offset) { return dosrt::FarPeekByte(segment, offset); }

void CallBios(uint8_t interrupt, BiosRegisters& registers) {
    DosRegisters r;
    r.ax = registers.ax;
    r.bx = registers.bx;
    r.cx = registers.cx;
    r.dx = registers.dx;
    if (registers.buffer != nullptr) {
        r.di = Offset(registers.buffer);  // ES is the data segment already
    } else {
        r.es = registers.es;
    }
    dosrt::Interrupt(interrupt, r);
    registers.ax = r.ax;
    registers.bx = r.bx;
    registers.cx = r.cx;
    registers.dx = r.dx;
    if (registers.buffer == nullptr) registers.es = r.es;
    registers.carry = r.carry();
}

// ---------------------------------------------------------------------------
// Text video memory.
void StoreVideoCell(uint16_t segment, uint16_t offset, uint16_t cell) { dosrt::FarPokeWord(segment, offset, cell); }

uint16_t LoadVideoCell(uint16_t segment, uint16_t offset) { return dosrt::FarPeekWord(segment, offset); }

void FillVideoCells(uint16_t segment, uint16_t offset, uint16_t cell, uint16_t count) {
    uint32_t to = offset, n = count;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\tcld\n\trep stosw\n\tpopw %%es"
                 : "+D"(to), "+c"(n)
                 : "a"(cell), "r"(segment)
                 : "memory");
}

// Forward when the block moves toward the start of the segment (scrolling
// up), backward otherwise, so an overlap never copies a cell twice.
void MoveVideoCells(uint16_t segment, uint16_t to, uint16_t from, uint16_t count) {
    if (count == 0 || to == from) return;
    uint32_t d = to, s = from, n = count;
    if (to < from) {
        asm volatile("pushw %%ds\n\tpushw %%es\n\tmovw %w3, %%ds\n\tmovw %w3, %%es\n\tcld\n\trep movsw\n\t"
                     "popw %%es\n\tpopw %%ds"
                     : "+D"(d), "+S"(s), "+c"(n)
                     : "r"(segment)
                     : "memory");
    } else {
        d += 2u * (count - 1u);
        s += 2u * (count - 1u);
        asm volatile("pushw %%ds\n\tpushw %%es\n\tmovw %w3, %%ds\n\tmovw %w3, %%es\n\tstd\n\trep movsw\n\t"
                     "cld\n\tpopw %%es\n\tpopw %%ds"
                     : "+D"(d), "+S"(s), "+c"(n)
                     : "r"(segment)
                     : "memory");
    }
}

// ---------------------------------------------------------------------------
// Keyboard (INT 16h): AH=01h looks, AH=00h takes. An extended key comes as
// AL 0 (or E0h from the grey keys) with its scan code in AH. The 0000h that
// the BIOS queues for Ctrl-Break is not a key.
bool ConsoleKeyPressed() {
    dosrt::CheckBreak();
    if (scanCodePending) return true;
    for (;;) {
        DosRegisters r;
        r.ax = 0x0100;
        dosrt::Interrupt(0x16, r);
        if (r.zero()) return false;
        if (r.ax != 0) return true;
        r.ax = 0x0000;  // take the Ctrl-Break marker away
        dosrt::Interrupt(0x16, r);
        dosrt::CheckBreak();
    }
}

uint8_t ConsoleReadKey() {
    for (;;) {
        dosrt::CheckBreak();
        if (scanCodePending) {
            scanCodePending = false;
            return pendingScanCode;
        }
        DosRegisters r;
        r.ax = 0x0000;
        dosrt::Interrupt(0x16, r);
        if (r.ax == 0) continue;
        uint8_t ascii = static_cast<uint8_t>(r.ax);
        uint8_t scan = static_cast<uint8_t>(r.ax >> 8);
        if (ascii == 0 || (ascii == 0xE0 && scan != 0)) {
            pendingScanCode = scan;
            scanCodePending = true;
            return 0;
        }
        return ascii;
    }
}

// INT 15h AH=86h waits CX:DX microseconds. Each call asks for at most
// 65,535 us, so CX is always 0: some BIOSes (DOSBox's among them) go on from
// the wait into AH=87h, the extended-memory block move, and move CX words as
// the descriptors at ES:SI say; with CX 0 that move touches nothing. Where
// the wait is missing (carry set), the BIOS tick count is watched for the
// rest, rounded to whole ticks.
namespace {

constexpr uint16_t kLongestBiosWaitMs = 65;

bool BiosWait(uint16_t milliseconds) {
    DosRegisters r;
    r.ax = 0x8600;
    r.cx = 0;
    r.dx = static_cast<uint16_t>(milliseconds * 1000u);
    dosrt::Interrupt(0x15, r);
    return !r.carry();
}

void WaitTicks(uint16_t milliseconds) {
    uint32_t ticks = (static_cast<uint32_t>(milliseconds) * 10u + 549u) / 550u;  // 55 ms a tick
    uint32_t start = BiosTicks();
    while (BiosTicks() - start < ticks) {
        if (BiosTicks() < start) break;  // midnight
        IdleWait();
    }
}

}  // namespace

void DelayMs(uint16_t milliseconds) {
    dosrt::CheckBreak();
    while (milliseconds > 0) {
        uint16_t step = milliseconds < kLongestBiosWaitMs ? milliseconds : kLongestBiosWaitMs;
        if (!BiosWait(step)) {
            WaitTicks(milliseconds);
            break;
        }
        milliseconds = static_cast<uint16_t>(milliseconds - step);
    }
    dosrt::CheckBreak();
}

uint32_t FreeHeapBytes() { return Heap().FreeBytes(); }

// INT 2Fh AX=1680h gives the time slice away under a multitasker; elsewhere
// it returns at once.
void IdleWait() {
    DosRegisters r;
    r.ax = 0x1680;
    dosrt::Interrupt(0x2F, r);
    dosrt::CheckBreak();
}

void* AllocMemory(uint16_t size) { return Heap().Alloc(size); }

void FreeMemory(void* block, uint16_t size) { Heap().Free(block, size); }

// ---------------------------------------------------------------------------
// DOS files.
uint16_t DosGetAttributes(const char* path, uint16_t& attributes) {
    DosRegisters r;
    r.ax = 0x4300;
    r.dx = Offset(path);
    uint16_t error = DosCall(r);
    if (error == 0) attributes = r.cx;
    return error;
}

uint16_t DosOpen(const char* path, uint8_t mode, FileHandle& handle) {
    DosRegisters r;
    r.ax = static_cast<uint16_t>(0x3D00 | mode);
    r.dx = Offset(path);
    uint16_t error = DosCall(r);
    if (error == 0) handle = r.ax;
    return error;
}

uint16_t DosCreate(const char* path, FileHandle& handle) {
    DosRegisters r;
    r.ax = 0x3C00;
    r.cx = 0;  // normal attributes
    r.dx = Offset(path);
    uint16_t error = DosCall(r);
    if (error == 0) handle = r.ax;
    return error;
}

uint16_t DosRead(FileHandle handle, void* buffer, uint16_t count, uint16_t& done) {
    DosRegisters r;
    r.ax = 0x3F00;
    r.bx = handle;
    r.cx = count;
    r.dx = Offset(buffer);
    uint16_t error = DosCall(r);
    done = error == 0 ? r.ax : 0;
    return error;
}

uint16_t DosWrite(FileHandle handle, const void* buffer, uint16_t count, uint16_t& done) {
    DosRegisters r;
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = count;
    r.dx = Offset(buffer);
    uint16_t error = DosCall(r);
    done = error == 0 ? r.ax : 0;
    return error;
}

uint16_t DosSeek(FileHandle handle, int32_t offset, uint8_t from, uint32_t& position) {
    DosRegisters r;
    r.ax = static_cast<uint16_t>(0x4200 | from);
    r.bx = handle;
    r.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    r.dx = static_cast<uint16_t>(offset);
    uint16_t error = DosCall(r);
    if (error == 0) position = (static_cast<uint32_t>(r.dx) << 16) | r.ax;
    return error;
}

uint16_t DosClose(FileHandle handle) {
    DosRegisters r;
    r.ax = 0x3E00;
    r.bx = handle;
    return DosCall(r);
}

}  // namespace pc
