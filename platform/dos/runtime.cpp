// The C++ half of the DOS runtime: program start after crt0.S, the exit
// steps and the program's end, the command line and environment, the
// break and fatal-error paths, and the helpers that the compiler calls
// even in freestanding code (memcpy and friends, global constructors).
#include <cstddef>
#include <cstdint>

#include "door/stats_door.h"
#include "platform/common/console.h"
#include "platform/dos/dos_runtime.h"
#include "platform/dos/dos_text.h"
#include "platform/platform.h"

extern "C" {
uint16_t dosPspSegment;
DosBody dosInterruptBodies[4];
// The interrupt entries' stack (crt0.S switches to its top).
alignas(16) uint8_t dosInterruptStack[512];
extern uint8_t dosInterruptStackTop[];
using Constructor = void (*)();
extern Constructor __init_array_start[];
extern Constructor __init_array_end[];
extern uint8_t __stack_bottom[];
extern uint8_t __stack_top[];
}
constexpr uint8_t kStackPaint = 0xA5;
// The top of the interrupt stack, named for crt0.S.
asm(".globl dosInterruptStackTop\n .set dosInterruptStackTop, dosInterruptStack + 512");

namespace {

// Vectors the runtime itself takes over for the whole run.
struct HookedVector {
    uint8_t vector;
    void (*handler)();
};
constexpr HookedVector kRuntimeVectors[] = {
    {0x00, DosDivideErrorHandler},    // divide error
    {0x1B, DosBreakHandler},          // BIOS Ctrl-Break
    {0x23, DosBreakHandler},          // DOS Ctrl-C
    {0x24, DosCriticalErrorHandler},  // DOS critical error
};

// Every vector the program changed, with the value it had before the first
// change; put back at exit when it still points into this program.
struct SavedVector {
    uint8_t vector;
    pc::VectorAddress original;
};
constexpr uint8_t kMaxSavedVectors = 24;
SavedVector savedVectors[kMaxSavedVectors];
uint8_t savedVectorCount;
bool vectorsTaken;

constexpr uint8_t kMaxExitSteps = 16;
pc::ExitStep exitSteps[kMaxExitSteps];
uint8_t exitStepCount;
bool exiting;

struct Destructor {
    void (*function)(void*);
    void* object;
};
constexpr uint8_t kMaxDestructors = 16;
Destructor destructors[kMaxDestructors];
uint8_t destructorCount;

dosrt::CommandLine commandLine;

void ReadCommandTail() {
    uint8_t tail[127];
    uint8_t length = dosrt::FarPeekByte(dosPspSegment, 0x80);
    if (length > 127) length = 127;
    for (uint8_t i = 0; i < length; ++i) tail[i] = dosrt::FarPeekByte(dosPspSegment, 0x81 + i);
    commandLine.Parse(tail, length);
}

void TakeRuntimeVectors() {
    uint16_t code = DosCodeSegment();
    for (const HookedVector& hooked : kRuntimeVectors) {
        uint16_t offset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(hooked.handler));
        pc::SetInterruptVector(hooked.vector, (static_cast<uint32_t>(code) << 16) | offset);
    }
    vectorsTaken = true;
}

// Puts back every changed vector that still points into this program's
// code; one that someone else has since taken over is left alone, since
// writing the old value would cut that program out of its chain.
void RestoreVectors() {
    uint16_t code = DosCodeSegment();
    for (uint8_t i = savedVectorCount; i > 0; --i) {
        const SavedVector& saved = savedVectors[i - 1];
        pc::VectorAddress now = pc::GetInterruptVector(saved.vector);
        if ((now >> 16) == code) {
            DosRegisters r;
            r.ax = static_cast<uint16_t>(0x2500 | saved.vector);
            r.ds = static_cast<uint16_t>(saved.original >> 16);
            r.dx = static_cast<uint16_t>(saved.original);
            dosrt::Interrupt(0x21, r);
        }
    }
    savedVectorCount = 0;
}

uint8_t CodeSegmentBreakFlag() {
    uint8_t flag;
    asm volatile("movb %%cs:dosBreakPending, %0" : "=q"(flag));
    return flag;
}

void ClearCodeSegmentBreakFlag() { asm volatile("movb $0, %%cs:dosBreakPending" ::: "memory"); }

[[noreturn]] void Terminate(uint8_t code) {
    DosRegisters r;
    r.ax = static_cast<uint16_t>(0x4C00 | code);
    dosrt::Interrupt(0x21, r);
    for (;;) {
    }
}

}  // namespace

namespace dosrt {

uint8_t FarPeekByte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0" : "=q"(value) : "r"(segment), "r"(static_cast<uint32_t>(offset)));
    return value;
}

uint16_t FarPeekWord(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%k2), %w0" : "=r"(value) : "r"(segment), "r"(static_cast<uint32_t>(offset)));
    return value;
}

void FarPokeWord(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%k1)" ::"r"(segment), "r"(static_cast<uint32_t>(offset)), "r"(value)
                 : "memory");
}

void Interrupt(uint8_t number, DosRegisters& registers) {
    switch (number) {
    case 0x10: DosInt10(&registers); break;
    case 0x14: DosInt14(&registers); break;
    case 0x15: DosInt15(&registers); break;
    case 0x16: DosInt16(&registers); break;
    case 0x1A: DosInt1A(&registers); break;
    case 0x21: DosInt21(&registers); break;
    case 0x2F: DosInt2F(&registers); break;
    default: registers.flags |= DosRegisters::kCarryFlag; break;
    }
}

void FarRead(void* to, uint16_t segment, uint16_t offset, uint16_t count) {
    uint32_t from = offset, n = count;
    void* d = to;
    asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\tcld\n\trep movsb\n\tpopw %%ds"
                 : "+D"(d), "+S"(from), "+c"(n)
                 : "r"(segment)
                 : "memory");
}

void FarWrite(uint16_t segment, uint16_t offset, const void* from, uint16_t count) {
    uint32_t to = offset, n = count;
    const void* s = from;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\tcld\n\trep movsb\n\tpopw %%es"
                 : "+D"(to), "+S"(s), "+c"(n)
                 : "r"(segment)
                 : "memory");
}

[[noreturn]] void StayResident(uint8_t code) {
    exiting = true;
    const uint16_t ours = DosCodeSegment();
    for (const HookedVector& hooked : kRuntimeVectors) {
        if ((pc::GetInterruptVector(hooked.vector) >> 16) != ours) continue;
        const pc::VectorAddress original = VectorBeforeProgram(hooked.vector);
        DosRegisters r;
        r.ax = static_cast<uint16_t>(0x2500 | hooked.vector);
        r.ds = static_cast<uint16_t>(original >> 16);
        r.dx = static_cast<uint16_t>(original);
        dosrt::Interrupt(0x21, r);
    }
    const uint16_t environment = FarPeekWord(dosPspSegment, 0x2C);
    if (environment != 0) {
        DosRegisters r;
        r.ax = 0x4900;  // free the block
        r.es = environment;
        dosrt::Interrupt(0x21, r);
        FarPokeWord(dosPspSegment, 0x2C, 0);
    }
    uint16_t data;
    asm("movw %%ds, %w0" : "=r"(data));
    const uint32_t top = reinterpret_cast<uintptr_t>(__stack_top);
    DosRegisters r;
    r.ax = static_cast<uint16_t>(0x3100 | code);  // keep the program resident
    r.dx = static_cast<uint16_t>((data - dosPspSegment) + (top + 15) / 16);
    dosrt::Interrupt(0x21, r);
    for (;;) {
    }
}

void CheckBreak() {
    if (exiting || CodeSegmentBreakFlag() == 0) return;
    ClearCodeSegmentBreakFlag();
    pc::ExitProgram(255);
}

void NoteVectorChange(uint8_t vector) {
    for (uint8_t i = 0; i < savedVectorCount; ++i)
        if (savedVectors[i].vector == vector) return;
    if (savedVectorCount == kMaxSavedVectors) return;
    savedVectors[savedVectorCount].vector = vector;
    savedVectors[savedVectorCount].original = pc::GetInterruptVector(vector);
    ++savedVectorCount;
}

uint32_t VectorBeforeProgram(uint8_t vector) {
    for (uint8_t i = 0; i < savedVectorCount; ++i)
        if (savedVectors[i].vector == vector) return savedVectors[i].original;
    return pc::GetInterruptVector(vector);
}

}  // namespace dosrt

namespace pc {

void AddExitStep(ExitStep step) {
    if (step != nullptr && exitStepCount < kMaxExitSteps) exitSteps[exitStepCount++] = step;
}

// Each step is taken off the list before it runs, so a step that ends the
// program again (a fatal error inside it) goes on with the steps after it.
[[noreturn]] void ExitProgram(uint8_t code) {
    exiting = true;
    while (exitStepCount > 0) {
        ExitStep step = exitSteps[--exitStepCount];
        step();
    }
    while (destructorCount > 0) {
        Destructor d = destructors[--destructorCount];
        d.function(d.object);
    }
    RestoreVectors();
    Terminate(code);
}

uint8_t ArgumentCount() { return commandLine.Count(); }

void GetArgument(uint8_t index, char* value, uint16_t capacity) { commandLine.Get(index, value, capacity); }

bool GetEnvironment(const char* name, char* value, uint16_t capacity) {
    uint16_t environment = dosrt::FarPeekWord(dosPspSegment, 0x2C);
    if (environment == 0) return false;
    auto read = [environment](uint16_t offset) { return dosrt::FarPeekByte(environment, offset); };
    // DOS keeps the environment under 32 KB.
    return dosrt::FindEnvironmentValue(read, 0x8000, name, value, capacity);
}

}  // namespace pc

// Fills the unused stacks with a known byte, so that how deep they went can
// be read from memory afterwards (the DOS tests do; nothing else looks).
void PaintStacks() {
    uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uint8_t* mainLimit = reinterpret_cast<uint8_t*>(frame - 64);
    for (uint8_t* p = __stack_bottom; p < mainLimit; ++p) *p = kStackPaint;
    for (uint8_t& b : dosInterruptStack) b = kStackPaint;
}

extern "C" [[noreturn]] void DosRuntimeStart() {
    PaintStacks();
    for (Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
    ReadCommandTail();
    TakeRuntimeVectors();
    console::ConsoleReset();
    ProgramMain();
}

extern "C" [[noreturn]] void DosDivideError() {
    if (exiting) {
        RestoreVectors();
        Terminate(200);
    }
    pc::ExitProgram(200);
}

// ---------------------------------------------------------------------------
// What the compiler expects of a C++ runtime.
extern "C" {

void* __dso_handle = nullptr;

int __cxa_atexit(void (*function)(void*), void* object, void*) {
    if (destructorCount == kMaxDestructors) return -1;
    destructors[destructorCount++] = {function, object};
    return 0;
}

[[noreturn]] void __cxa_pure_virtual() { pc::ExitProgram(211); }

void* memcpy(void* destination, const void* source, size_t count) {
    void* d = destination;
    asm volatile("cld\n\trep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    if (d <= s || d >= s + count) return memcpy(destination, source, count);
    d += count - 1;
    s += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t count) {
    void* d = destination;
    asm volatile("cld\n\trep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < count; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

size_t strlen(const char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // extern "C"
