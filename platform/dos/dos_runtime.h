// The DOS runtime's own interface: the software-interrupt calls and the
// symbols shared between the start-up code (crt0.S) and the C++ runtime.
#pragma once

#include <cstdint>

// One register block for a software interrupt; everything is loaded before
// the interrupt and stored back after it.
struct DosRegisters {
    // DS and ES start as the program's data segment.
    DosRegisters() {
        uint16_t data;
        asm("movw %%ds, %w0" : "=r"(data));
        ds = data;
        es = data;
    }

    uint16_t ax = 0;
    uint16_t bx = 0;
    uint16_t cx = 0;
    uint16_t dx = 0;
    uint16_t si = 0;
    uint16_t di = 0;
    uint16_t ds = 0;
    uint16_t es = 0;
    uint16_t flags = 0;

    static constexpr uint16_t kCarryFlag = 0x0001;
    static constexpr uint16_t kZeroFlag = 0x0040;
    bool carry() const { return (flags & kCarryFlag) != 0; }
    bool zero() const { return (flags & kZeroFlag) != 0; }
};

extern "C" {
void DosInt10(DosRegisters* registers);
void DosInt14(DosRegisters* registers);
void DosInt15(DosRegisters* registers);
void DosInt16(DosRegisters* registers);
void DosInt1A(DosRegisters* registers);
void DosInt21(DosRegisters* registers);
void DosInt2F(DosRegisters* registers);

void DosInterruptEntry1();
void DosInterruptEntry2();
void DosInterruptEntry3();
void DosInterruptEntry4();
void DosBreakHandler();
void DosCriticalErrorHandler();
void DosDivideErrorHandler();
uint16_t DosCodeSegment();

// dosDataSegment and dosBreakPending live in the code segment (crt0.S) and
// are reached from C++ only through a CS override.

// Set by crt0.S, used by the runtime.
extern uint16_t dosPspSegment;
using DosBody = void (*)();
extern DosBody dosInterruptBodies[4];
}

namespace dosrt {

// Raises software interrupt `number` (10h, 14h, 15h, 16h, 1Ah, 21h or 2Fh) with
// the block. Any other number is refused with the carry flag set.
void Interrupt(uint8_t number, DosRegisters& registers);

// Reads one byte/word of any segment.
uint8_t FarPeekByte(uint16_t segment, uint16_t offset);
uint16_t FarPeekWord(uint16_t segment, uint16_t offset);
void FarPokeWord(uint16_t segment, uint16_t offset, uint16_t value);

// Blocks of another segment's memory (a caller's buffer, say).
void FarRead(void* to, uint16_t segment, uint16_t offset, uint16_t count);
void FarWrite(uint16_t segment, uint16_t offset, const void* from, uint16_t count);

// Ends the program at once when Ctrl-Break or Ctrl-C was pressed since the
// last check: exit steps run, vectors are put back, exit code 255.
void CheckBreak();

// Ends the program but keeps it in memory (a driver that stays behind the
// vectors it took): the runtime's own vectors (divide error, Ctrl-Break,
// Ctrl-C, critical error) are put back, the environment is given back, and
// the code, data, heap and stack stay resident. No exit step runs.
[[noreturn]] void StayResident(uint8_t code);

// Vector bookkeeping for the exit: the vector's value the first time the
// program changed it, put back at exit when it still points into us.
void NoteVectorChange(uint8_t vector);

// The vector as it was before this program first changed it (its current
// value when the program never did).
uint32_t VectorBeforeProgram(uint8_t vector);

}  // namespace dosrt
