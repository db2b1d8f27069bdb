// The one interface through which the portable core reaches the machine.
//
// Everything the door kit, the serial driver and the door need from a PC is
// here: port I/O, the interrupt flag, interrupt vectors, the BIOS tick count,
// text video memory, BIOS services, the console window and keyboard, DOS
// files, the environment, the command line, program exit and exit steps.
//
// Two implementations exist: platform/host (a virtual PC on Linux) and
// platform/dos (real-mode MS-DOS). The core includes no other machine header.
//
// Rules for implementations:
// - No call raises or allocates behind the caller's back.
// - Calls that the interrupt handler makes (InPort, OutPort) must be usable
//   with interrupts disabled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

// ---------------------------------------------------------------------------
// Port I/O
uint8_t InPort(uint16_t port);
void OutPort(uint16_t port, uint8_t value);

// ---------------------------------------------------------------------------
// Processor interrupt flag.
// SaveAndDisableInterrupts returns the previous state (the flags word on a
// real processor); RestoreInterrupts puts exactly that state back, so a
// section may be entered with interrupts already off.
using InterruptState = uint16_t;
InterruptState SaveAndDisableInterrupts();
void RestoreInterrupts(InterruptState saved);
void EnableInterrupts();

// ---------------------------------------------------------------------------
// Interrupt vectors. A vector holds a handler address (segment and offset on
// DOS; an opaque handle on the host). The core never calls through one.
using VectorAddress = uint32_t;
VectorAddress GetInterruptVector(uint8_t vector);
void SetInterruptVector(uint8_t vector, VectorAddress address);

// The serial driver's four interrupt entries. The platform owns the real
// entry code (save every register, switch to its own stack, set the data
// segment, call body with interrupts disabled, restore, return from
// interrupt) and returns the address to put into a vector.
// entry is 1..4; body must not return with interrupts enabled.
using InterruptBody = void (*)();
VectorAddress BindInterruptEntry(uint8_t entry, InterruptBody body);

// ---------------------------------------------------------------------------
// BIOS data and services.

// The tick count at 0040:006C, read as one consistent 32-bit value:
// about 18.2 a second, 1573040 a day, back to 0 at local midnight.
uint32_t BiosTicks();

// One byte of the real-mode address space (segment:offset), for the BIOS
// model byte at F000:FFFE and the configuration table that INT 15h returns.
uint8_t PeekByte(uint16_t segment, uint16_t offset);

// Registers for a BIOS service call. Only the general registers, ES and the
// carry flag are modelled; the call reads and writes them in place. A
// service that takes a buffer at ES:DI is given `buffer` instead, a block of
// the program's own memory: the platform passes its real-mode address (ES
// the data segment on DOS) and leaves `es` alone.
struct BiosRegisters {
    uint16_t ax = 0;
    uint16_t bx = 0;
    uint16_t cx = 0;
    uint16_t dx = 0;
    uint16_t es = 0;
    bool carry = false;
    void* buffer = nullptr;  // ES:DI, for the services that take one

    uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
    uint8_t bh() const { return static_cast<uint8_t>(bx >> 8); }
    uint8_t bl() const { return static_cast<uint8_t>(bx & 0xFF); }
    void setAh(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
    void setAl(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
    void setBh(uint8_t v) { bx = static_cast<uint16_t>((bx & 0x00FF) | (v << 8)); }
    void setBl(uint8_t v) { bx = static_cast<uint16_t>((bx & 0xFF00) | v); }
};
// Calls the BIOS service behind software interrupt `interrupt` (10h video,
// 14h serial, 15h system). The services the core uses: 10h/01h cursor
// shape, 10h/02h cursor position, 10h/0Fh video mode, 10h/1Ch state buffer
// size, 10h/12h EGA queries (BL=10h information, BL=32h video addressing),
// 15h/C0h system configuration; and a FOSSIL driver's functions behind 14h
// (serial/fossil_interface.h): 00h rate, 03h status, 04h/05h initialise and
// de-initialise, 06h DTR, 09h/0Ah purge, 0Bh send without waiting, 0Ch peek,
// 0Fh flow control, 14h carrier watchdog, 18h/19h block read and write
// (`buffer`), 1Ah break, 1Bh driver information (`buffer`). Without a
// FOSSIL, INT 14h is the BIOS's own serial service, whose function 04h never
// answers 1954h.
void CallBios(uint8_t interrupt, BiosRegisters& registers);

// ---------------------------------------------------------------------------
// Text video memory: one 16-bit cell (attribute * 256 + character) at a byte
// offset of a segment (B800h colour, B000h monochrome).
void StoreVideoCell(uint16_t segment, uint16_t offset, uint16_t cell);
uint16_t LoadVideoCell(uint16_t segment, uint16_t offset);
// Blocks of cells, as one string instruction writes them: `count` cells of
// `cell` from `offset` on; `count` cells from offset `from` to offset `to`,
// overlapping blocks moved as if through a buffer.
void FillVideoCells(uint16_t segment, uint16_t offset, uint16_t cell, uint16_t count);
void MoveVideoCells(uint16_t segment, uint16_t to, uint16_t from, uint16_t count);

// ---------------------------------------------------------------------------
// Console: a text window over the screen, with its own cursor (the hardware
// cursor) and a current text attribute. Coordinates are 1-based. The window
// is given in whole-screen coordinates; cursor positions are relative to the
// window.
void ConsoleSetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);  // cursor to top-left
void ConsoleGetWindow(uint8_t& left, uint8_t& top, uint8_t& right, uint8_t& bottom);
uint8_t ConsoleWhereX();
uint8_t ConsoleWhereY();
void ConsoleGotoXY(uint8_t x, uint8_t y);  // ignored when outside the window
void ConsoleClearWindow();                 // blanks in the current attribute, cursor to top-left
void ConsoleClearToEndOfRow();             // from the cursor to the window's right edge; cursor stays
uint8_t ConsoleTextAttribute();
void ConsoleSetTextAttribute(uint8_t attribute);
// BEL beeps; BS moves left (not past the window's left edge), no erase;
// LF moves down (scrolls the window at its bottom row); CR to column 1;
// every other byte is drawn as its glyph and the cursor advances, wrapping
// at the right edge and scrolling at the bottom.
void ConsoleWriteChar(uint8_t ch);
// Keyboard: an extended key reads as 0, then its scan code.
bool ConsoleKeyPressed();
uint8_t ConsoleReadKey();
void DelayMs(uint16_t milliseconds);
// Total free heap memory in bytes.
uint32_t FreeHeapBytes();
// Called by a wait loop after a poll that found nothing: give the rest of
// the time slice away (a multitasker's release on DOS, a sleep until input,
// a timer or a device event on the host). Never required for correctness.
void IdleWait();

// ---------------------------------------------------------------------------
// Heap for the serial driver's buffers and port records. Nil on failure.
void* AllocMemory(uint16_t size);
void FreeMemory(void* block, uint16_t size);

// ---------------------------------------------------------------------------
// DOS files. Paths are ASCIIZ DOS paths (drive letter optional, backslashes,
// names matched without regard to case). Every call returns 0 or the DOS
// error number: 2 file not found, 3 path not found, 4 no handle free,
// 5 access denied, 6 invalid handle.
using FileHandle = uint16_t;
namespace open_mode {
constexpr uint8_t kReadOnly = 0x00;           // compatibility sharing
constexpr uint8_t kReadOnlyDenyNone = 0x40;   // deny-none sharing
constexpr uint8_t kWriteOnly = 0x01;
constexpr uint8_t kReadWrite = 0x02;          // compatibility sharing
constexpr uint8_t kReadWriteDenyNone = 0x42;  // deny-none sharing
}  // namespace open_mode
namespace file_attribute {
constexpr uint16_t kReadOnly = 0x01;
constexpr uint16_t kHidden = 0x02;
constexpr uint16_t kSystem = 0x04;
constexpr uint16_t kVolumeLabel = 0x08;
constexpr uint16_t kDirectory = 0x10;
constexpr uint16_t kArchive = 0x20;
}  // namespace file_attribute
namespace seek_from {
constexpr uint8_t kStart = 0;
constexpr uint8_t kCurrent = 1;
constexpr uint8_t kEnd = 2;
}  // namespace seek_from

uint16_t DosGetAttributes(const char* path, uint16_t& attributes);
uint16_t DosOpen(const char* path, uint8_t mode, FileHandle& handle);
uint16_t DosCreate(const char* path, FileHandle& handle);  // truncates an existing file
// Reads up to count bytes; `done` tells how many came (0 at end of file).
uint16_t DosRead(FileHandle handle, void* buffer, uint16_t count, uint16_t& done);
// Writes count bytes; `done` tells how many went (fewer on a full disk).
// A count of 0 cuts the file at the current position, as DOS does.
uint16_t DosWrite(FileHandle handle, const void* buffer, uint16_t count, uint16_t& done);
uint16_t DosSeek(FileHandle handle, int32_t offset, uint8_t from, uint32_t& position);
uint16_t DosClose(FileHandle handle);

// ---------------------------------------------------------------------------
// Environment and command line. Texts are copied as ASCIIZ, cut to fit
// capacity (which counts the terminating zero).
// GetEnvironment returns false when the variable is not set.
bool GetEnvironment(const char* name, char* value, uint16_t capacity);
uint8_t ArgumentCount();  // not counting the program name
void GetArgument(uint8_t index, char* value, uint16_t capacity);  // index 1..ArgumentCount()

// ---------------------------------------------------------------------------
// Program exit. Exit steps run on every exit, normal or fatal (and after
// Ctrl-Break or a critical error on DOS), the most recently added first.
using ExitStep = void (*)();
void AddExitStep(ExitStep step);
[[noreturn]] void ExitProgram(uint8_t code);

}  // namespace pc
