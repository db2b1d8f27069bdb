// DOSTEST.EXE: a small program on the same runtime as the door, for the
// DOSBox tests.
//
//   DOSTEST SELF report     checks of the runtime itself, one line each
//   DOSTEST EXIT n report   exit steps, then exit code n
//   DOSTEST BREAK report    Ctrl-Break as the BIOS raises it: exit 255
//   DOSTEST DIVIDE report   a divide error: exit 200
//   DOSTEST STACK report exe isr  how deep the last program's stacks went
//   DOSTEST SAVE file       records vectors and interrupt masks
//   DOSTEST CHECK file report  compares them with `file`
//   DOSTEST COM file report compares them with `file`, then sends a line
//                           through COM1 by polling and waits for one back
//   DOSTEST MARK report     waits for a byte from the caller on COM1, then
//                           sends "MARK" CR LF, polled
//   DOSTEST SCREEN file     writes the text screen out, row by row
//   DOSTEST WAIT ticks      waits that many BIOS ticks (DOSBox meanwhile puts
//                           what a program sent last on the wire)
//
// Each report line is "name ok" or "name FAIL detail".
#include <cstdint>

#include "door/stats_door.h"
#include "platform/dos/dos_runtime.h"
#include "platform/platform.h"

extern "C" {
extern uint8_t __file_size[];          // linker script values, as addresses
extern uint8_t __extra_paragraphs[];
}

namespace {

pc::FileHandle report;
bool reportOpen;
uint8_t failures;

uint16_t Length(const char* text) {
    uint16_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool Same(const char* a, const char* b) {
    uint16_t i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {
    }
    return a[i] == b[i];
}

void Write(const char* text) {
    if (!reportOpen) return;
    uint16_t done;
    pc::DosWrite(report, text, Length(text), done);
}

void WriteHex(uint32_t value, uint8_t digits) {
    char text[9];
    for (uint8_t i = 0; i < digits; ++i) {
        uint8_t nibble = static_cast<uint8_t>((value >> (4 * (digits - 1 - i))) & 0xF);
        text[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
    }
    text[digits] = 0;
    Write(text);
}

void Check(const char* name, bool passed, uint32_t detail = 0) {
    Write(name);
    if (passed) {
        Write(" ok\r\n");
        return;
    }
    ++failures;
    Write(" FAIL ");
    WriteHex(detail, 8);
    Write("\r\n");
}

bool OpenReport(const char* path) {
    reportOpen = pc::DosCreate(path, report) == 0;
    return reportOpen;
}

void CloseReport() {
    if (reportOpen) pc::DosClose(report);
    reportOpen = false;
}

// --- SELF -------------------------------------------------------------------

uint16_t Twice(uint16_t v) { return static_cast<uint16_t>(v * 2); }
uint16_t Square(uint16_t v) { return static_cast<uint16_t>(v * v); }
uint16_t Negate(uint16_t v) { return static_cast<uint16_t>(-v); }
using Operation = uint16_t (*)(uint16_t);
Operation operations[] = {Twice, Square, Negate};  // a table in .data

// Dense enough for the compiler to make a jump table.
uint16_t Classify(uint8_t v) {
    switch (v) {
    case 0: return 11;
    case 1: return 23;
    case 2: return 37;
    case 3: return 41;
    case 4: return 53;
    case 5: return 67;
    case 6: return 79;
    case 7: return 83;
    default: return 0;
    }
}

struct Counted {
    int value;
    Counted() : value(1234) {}  // runs as a global constructor
};
Counted counted;

volatile uint16_t entryHits;
uint8_t bodyInterruptFlag;
void CountingBody() {
    entryHits = static_cast<uint16_t>(entryHits + 1);
    bodyInterruptFlag = (pc::SaveAndDisableInterrupts() & 0x0200) ? 1 : 0;
}

void RunSelf() {
    const char* literal = "string literal";
    Check("literal", Length(literal) == 14 && literal[7] == 'l');

    uint16_t results = static_cast<uint16_t>(operations[0](5) + operations[1](6) + operations[2](1));
    Check("function_table", results == static_cast<uint16_t>(10 + 36 - 1), results);

    uint32_t sum = 0;
    for (uint8_t v = 0; v < 10; ++v) sum += Classify(v);
    Check("switch_table", sum == 11 + 23 + 37 + 41 + 53 + 67 + 79 + 83, sum);

    Check("constructor", counted.value == 1234, static_cast<uint32_t>(counted.value));

    // 64-bit multiply, shift and compare (no division: there is no libgcc).
    uint64_t big = 0x12345678ull * 0x9ABCull;
    Check("arith64", (big >> 32) == 0xB00u && static_cast<uint32_t>(big) == 0xDA73B020u, static_cast<uint32_t>(big));

    // A far store into colour text memory, read back (row 25, column 80).
    uint16_t old = pc::LoadVideoCell(0xB800, 3998);
    pc::StoreVideoCell(0xB800, 3998, 0x1E41);
    uint16_t back = pc::LoadVideoCell(0xB800, 3998);
    pc::StoreVideoCell(0xB800, 3998, old);
    Check("video_cell", back == 0x1E41, back);

    // Blocks of cells, on page 1 of colour text memory (off the screen):
    // eight cells 1..8 between two marks, then a fill, and a move each way
    // over an overlap.
    constexpr uint16_t kPage1 = 0x1000;
    auto cellAt = [](uint16_t i) { return pc::LoadVideoCell(0xB800, static_cast<uint16_t>(kPage1 + 2 * i)); };
    auto lay = [](void) {
        for (uint16_t i = 0; i < 10; ++i)
            pc::StoreVideoCell(0xB800, static_cast<uint16_t>(kPage1 + 2 * i), static_cast<uint16_t>(0x0700 + i));
    };
    auto cellsAre = [&](const uint8_t (&expected)[10]) {
        uint32_t wrong = 0;
        for (uint16_t i = 0; i < 10; ++i)
            if (cellAt(i) != 0x0700 + expected[i]) wrong |= 1u << i;
        return wrong;
    };
    lay();
    pc::FillVideoCells(0xB800, kPage1 + 2, 0x0700 | 0x2A, 8);
    uint32_t wrong = cellsAre({0, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 9});
    Check("video_fill", wrong == 0, wrong);
    lay();
    pc::MoveVideoCells(0xB800, kPage1 + 2, kPage1 + 6, 6);  // cells 3..8 to 1..6
    wrong = cellsAre({0, 3, 4, 5, 6, 7, 8, 7, 8, 9});
    Check("video_move_down", wrong == 0, wrong);
    lay();
    pc::MoveVideoCells(0xB800, kPage1 + 6, kPage1 + 2, 6);  // cells 1..6 to 3..8
    wrong = cellsAre({0, 1, 2, 1, 2, 3, 4, 5, 6, 9});
    Check("video_move_up", wrong == 0, wrong);
    lay();
    pc::FillVideoCells(0xB800, kPage1, 0x0700 | 0x2A, 0);
    pc::MoveVideoCells(0xB800, kPage1, kPage1 + 2, 0);
    wrong = cellsAre({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    Check("video_block_empty", wrong == 0, wrong);

    // An interrupt entry bound, hooked on a free vector, raised, unhooked.
    const uint8_t vector = 0x60;
    pc::VectorAddress before = pc::GetInterruptVector(vector);
    pc::VectorAddress entry = pc::BindInterruptEntry(2, CountingBody);
    pc::SetInterruptVector(vector, entry);
    Check("vector_set", pc::GetInterruptVector(vector) == entry, pc::GetInterruptVector(vector));
    uint32_t esiBefore = 0x5A5A1234u;
    uint32_t esiAfter;
    asm volatile("movl %1, %%esi\n\tint $0x60\n\tmovl %%esi, %0" : "=r"(esiAfter) : "r"(esiBefore) : "esi", "memory");
    asm volatile("int $0x60" ::: "memory");
    Check("entry_called", entryHits == 2, entryHits);
    Check("entry_saves_registers", esiAfter == esiBefore, esiAfter);
    Check("entry_interrupts_off", bodyInterruptFlag == 0, bodyInterruptFlag);
    pc::SetInterruptVector(vector, before);
    Check("vector_restored", pc::GetInterruptVector(vector) == before, pc::GetInterruptVector(vector));

    pc::InterruptState s = pc::SaveAndDisableInterrupts();
    pc::InterruptState inner = pc::SaveAndDisableInterrupts();
    pc::RestoreInterrupts(inner);
    bool stillOff = (pc::SaveAndDisableInterrupts() & 0x0200) == 0;
    pc::RestoreInterrupts(s);
    bool onAgain = (pc::SaveAndDisableInterrupts() & 0x0200) != 0;
    pc::EnableInterrupts();
    Check("interrupt_flag", (s & 0x0200) && stillOff && onAgain);

    uint32_t t0 = pc::BiosTicks();
    pc::DelayMs(220);  // four ticks
    uint32_t t1 = pc::BiosTicks();
    Check("delay_ticks", t1 - t0 >= 3 && t1 - t0 <= 6, t1 - t0);

    uint32_t heapFree = pc::FreeHeapBytes();
    void* a = pc::AllocMemory(2148);
    void* b = pc::AllocMemory(4096);
    bool gotBoth = a != nullptr && b != nullptr && a != b;
    pc::FreeMemory(a, 2148);
    pc::FreeMemory(b, 4096);
    Check("heap", gotBoth && pc::FreeHeapBytes() == heapFree && heapFree >= 8192, heapFree);

    char argument[16];
    pc::GetArgument(1, argument, sizeof argument);
    Check("arguments", pc::ArgumentCount() == 2 && Same(argument, "SELF"), pc::ArgumentCount());

    char value[40];
    bool found = pc::GetEnvironment("dostest", value, sizeof value);
    Check("environment", found && Same(value, "a value=with equals"));
    Check("environment_missing", !pc::GetEnvironment("NO_SUCH_NAME", value, sizeof value));

    // Files: create, write, cut with a zero-length write, seek, read back.
    // (Read back after a reopen: DOSBox 0.74 can serve a read on the same
    // handle from its buffer of the bytes before the cut.)
    pc::FileHandle f;
    uint16_t done = 0;
    uint32_t position = 0;
    char buffer[8] = {};
    uint16_t step = 0;
    auto stepOk = [&step](bool ok) {
        ++step;
        return ok;
    };
    bool fileOk = stepOk(pc::DosCreate("SELF.TMP", f) == 0) && stepOk(pc::DosWrite(f, "abcdefgh", 8, done) == 0) &&
                  stepOk(done == 8) && stepOk(pc::DosSeek(f, 3, pc::seek_from::kStart, position) == 0) &&
                  stepOk(position == 3) && stepOk(pc::DosWrite(f, "", 0, done) == 0) &&
                  stepOk(pc::DosSeek(f, 0, pc::seek_from::kEnd, position) == 0) && stepOk(position == 3) &&
                  stepOk(pc::DosClose(f) == 0) &&
                  stepOk(pc::DosOpen("SELF.TMP", pc::open_mode::kReadOnly, f) == 0) &&
                  stepOk(pc::DosRead(f, buffer, 8, done) == 0) && stepOk(done == 3 && buffer[2] == 'c') &&
                  stepOk(pc::DosRead(f, buffer, 8, done) == 0 && done == 0) && stepOk(pc::DosClose(f) == 0);
    Check("file_ops", fileOk, (static_cast<uint32_t>(step) << 24) | (static_cast<uint32_t>(done) << 8) | static_cast<uint8_t>(buffer[2]));
    uint16_t attributes = 0xFFFF;
    Check("attributes", pc::DosGetAttributes("SELF.TMP", attributes) == 0 &&
                            (attributes & pc::file_attribute::kDirectory) == 0);
    Check("open_missing", pc::DosOpen("NOSUCH.TMP", pc::open_mode::kReadOnly, f) == 2);
    uint16_t missing = pc::DosGetAttributes("NODIR\\X.TMP", attributes);
    // DOS says 3 (path not found); DOSBox 0.74 says 2 for a missing directory.
    Check("attributes_missing_path", missing == 3 || missing == 2, missing);
    uint16_t createMissing = pc::DosCreate("NODIR\\X.TMP", f);
    Check("create_missing_path", createMissing == 3, createMissing);
    Check("close_bad_handle", pc::DosClose(99) == 6);

    // Keys put into the BIOS buffer (INT 16h AH=05h) come back with the
    // extended ones (AL 0, or E0h from the grey keys) as 0 and the scan code.
    const uint16_t keys[] = {0x3B00, 0x1E61, 0x48E0, 0x1C0D};
    const uint8_t expected[] = {0, 0x3B, 'a', 0, 0x48, 0x0D};
    while (pc::ConsoleKeyPressed()) pc::ConsoleReadKey();
    for (uint16_t key : keys) {
        DosRegisters k;
        k.ax = 0x0500;
        k.cx = key;
        dosrt::Interrupt(0x16, k);
    }
    bool keysOk = true;
    for (uint8_t want : expected) keysOk = keysOk && pc::ConsoleKeyPressed() && pc::ConsoleReadKey() == want;
    Check("keyboard", keysOk && !pc::ConsoleKeyPressed());

    // DOS gave this program the paragraphs its header asks for and no more
    // (MS-DOS counts the image to the byte, DOSBox to whole 512-byte pages).
    uint16_t blockParagraphs = dosrt::FarPeekWord(static_cast<uint16_t>(dosPspSegment - 1), 3);
    uint32_t fileSize = reinterpret_cast<uintptr_t>(__file_size);
    uint32_t extra = 16 * reinterpret_cast<uintptr_t>(__extra_paragraphs);
    uint32_t exact = 256 + (fileSize - 32) + extra;
    uint32_t paged = 256 + ((fileSize + 511) / 512 * 512 - 32) + extra;
    Check("memory_block", blockParagraphs == (exact + 15) / 16 || blockParagraphs == (paged + 15) / 16, blockParagraphs);

    // The critical-error handler answers "fail" (AL = 3) to anything.
    uint16_t answer = 0x0000;
    asm volatile("int $0x24" : "+a"(answer)::"memory");
    Check("critical_error_fails", (answer & 0xFF) == 3, answer);

    pc::BiosRegisters r;
    r.ax = 0x0F00;  // video mode
    pc::CallBios(0x10, r);
    Check("bios_video_mode", r.al() == 3, r.ax);
    Check("model_byte", pc::PeekByte(0xF000, 0xFFFE) >= 0xF8, pc::PeekByte(0xF000, 0xFFFE));
}

// --- EXIT -------------------------------------------------------------------

void StepFirst() { Write("step first\r\n"); }
void StepSecond() { Write("step second\r\n"); }
void StepLast() {
    Write("step last\r\n");
    CloseReport();
}

uint8_t ToNumber(const char* text) {
    uint8_t n = 0;
    for (uint16_t i = 0; text[i] >= '0' && text[i] <= '9'; ++i) n = static_cast<uint8_t>(n * 10 + (text[i] - '0'));
    return n;
}

// --- SAVE / COM ---------------------------------------------------------------

constexpr uint8_t kWatchedVectors[] = {0x00, 0x08, 0x09, 0x0B, 0x0C, 0x14, 0x1B, 0x23, 0x24};
struct MachineState {
    uint32_t vectors[sizeof kWatchedVectors];
    uint8_t masterMask;
    uint8_t slaveMask;
};

MachineState TakeState() {
    MachineState state{};
    // As the program before this one left them (this one takes 00h, 1Bh,
    // 23h and 24h itself at start).
    for (uint8_t i = 0; i < sizeof kWatchedVectors; ++i)
        state.vectors[i] = dosrt::VectorBeforeProgram(kWatchedVectors[i]);
    state.masterMask = pc::InPort(0x21);
    state.slaveMask = pc::InPort(0xA1);
    return state;
}

constexpr uint16_t kCom1 = 0x3F8;

void ComPut(uint8_t byte) {
    uint32_t start = pc::BiosTicks();
    while ((pc::InPort(kCom1 + 5) & 0x20) == 0 && pc::BiosTicks() - start < 36) {
    }
    pc::OutPort(kCom1, byte);
}

void RunCheck(const char* statePath) {
    MachineState now = TakeState();
    MachineState saved{};
    pc::FileHandle f;
    uint16_t done = 0;
    bool loaded = pc::DosOpen(statePath, pc::open_mode::kReadOnly, f) == 0 &&
                  pc::DosRead(f, &saved, sizeof saved, done) == 0 && done == sizeof saved;
    if (loaded) pc::DosClose(f);
    Check("state_loaded", loaded);
    for (uint8_t i = 0; i < sizeof kWatchedVectors; ++i) {
        char name[] = "vector_XX";
        const char* hex = "0123456789ABCDEF";
        name[7] = hex[kWatchedVectors[i] >> 4];
        name[8] = hex[kWatchedVectors[i] & 15];
        Check(name, now.vectors[i] == saved.vectors[i], now.vectors[i]);
    }
    Check("master_mask", now.masterMask == saved.masterMask, now.masterMask);
    Check("slave_mask", now.slaveMask == saved.slaveMask, now.slaveMask);
}

void RunCom(const char* statePath) {
    RunCheck(statePath);

    // The UART as the door left it: interrupts off, a sane line.
    Check("uart_ier_off", (pc::InPort(kCom1 + 1) & 0x0F) == 0, pc::InPort(kCom1 + 1));
    Check("uart_dtr_kept", (pc::InPort(kCom1 + 4) & 0x01) != 0, pc::InPort(kCom1 + 4));

    // 115200 8N1, polled.
    pc::OutPort(kCom1 + 3, 0x80);
    pc::OutPort(kCom1 + 0, 1);
    pc::OutPort(kCom1 + 1, 0);
    pc::OutPort(kCom1 + 3, 0x03);
    pc::OutPort(kCom1 + 4, 0x03);
    while (pc::InPort(kCom1 + 5) & 0x01) pc::InPort(kCom1);  // drop stale bytes
    const char* line = "DOSTEST COM1 READY\r\n";
    for (uint16_t i = 0; line[i] != 0; ++i) ComPut(static_cast<uint8_t>(line[i]));

    char reply[40];
    uint8_t used = 0;
    uint32_t start = pc::BiosTicks();
    while (pc::BiosTicks() - start < 182 && used < sizeof reply - 1) {
        if (pc::InPort(kCom1 + 5) & 0x01) {
            uint8_t ch = pc::InPort(kCom1);
            if (ch == '\r') break;
            reply[used++] = static_cast<char>(ch);
        }
    }
    reply[used] = 0;
    Check("com_reply", Same(reply, "PONG"), used);

    // 4000 bytes as fast as polling can send them: the line's own ceiling,
    // for comparison with the door's interrupt-driven output.
    if (Same(reply, "PONG"))
        for (uint16_t i = 0; i < 4000; ++i) ComPut(static_cast<uint8_t>('A' + i % 26));
    start = pc::BiosTicks();
    while ((pc::InPort(kCom1 + 5) & 0x40) == 0 && pc::BiosTicks() - start < 18) {
    }
    start = pc::BiosTicks();
    while (pc::BiosTicks() - start < 9) {  // DOSBox sends what it gathered
    }
}

// A marker line on COM1, polled, so that a caller can time what follows.
void RunMark() {
    pc::OutPort(kCom1 + 1, 0);
    pc::OutPort(kCom1 + 3, 0x80);
    pc::OutPort(kCom1 + 0, 1);
    pc::OutPort(kCom1 + 1, 0);
    pc::OutPort(kCom1 + 3, 0x03);
    pc::OutPort(kCom1 + 4, 0x03);
    // The caller sends a byte now and then until it hears from us: only a
    // byte that arrives shows that the line is really through (DOSBox
    // reports DSR and CTS before it has taken the connection, and drops
    // what is sent until then).
    uint32_t wait = pc::BiosTicks();
    while ((pc::InPort(kCom1 + 5) & 0x01) == 0 && pc::BiosTicks() - wait < 364) {
    }
    bool heard = (pc::InPort(kCom1 + 5) & 0x01) != 0;
    Check("mark_heard_caller", heard, pc::BiosTicks() - wait);
    // "M" stops the knocking; what the caller sent before it heard it is
    // taken away; then the rest of the line, whose arrival the caller times.
    ComPut('M');
    uint32_t start = pc::BiosTicks();
    while (pc::BiosTicks() - start < 3)
        if (pc::InPort(kCom1 + 5) & 0x01) pc::InPort(kCom1);
    const char* line = "ARK\r\n";
    for (uint16_t i = 0; line[i] != 0; ++i) ComPut(static_cast<uint8_t>(line[i]));
    start = pc::BiosTicks();
    while ((pc::InPort(kCom1 + 5) & 0x40) == 0 && pc::BiosTicks() - start < 18) {
    }
}

// --- STACK ------------------------------------------------------------------

uint16_t ParseHex(const char* text) {
    uint16_t v = 0;
    for (uint16_t i = 0; text[i] != 0; ++i) {
        char c = text[i];
        uint8_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
        v = static_cast<uint16_t>(v * 16 + d);
    }
    return v;
}

// How deep the stacks of the program that ran before this one (from the
// same place, so with the same PSP) went: its runtime painted them at start
// and DOS leaves freed memory as it was. `header` is that program's EXE, for
// its data segment (initial SS) and stack top (initial SP).
void RunStack(const char* header, const char* isrStack) {
    pc::FileHandle f;
    uint16_t words[9] = {};
    uint16_t done = 0;
    if (pc::DosOpen(header, pc::open_mode::kReadOnly, f) != 0) return;
    pc::DosRead(f, words, sizeof words, done);
    pc::DosClose(f);
    uint16_t dataSegment = static_cast<uint16_t>(dosPspSegment + 0x10 + words[7]);
    uint16_t top = words[8];
    uint16_t bottom = static_cast<uint16_t>(top - 0x2000);
    uint16_t at = bottom;
    while (at < top && dosrt::FarPeekByte(dataSegment, at) == 0xA5) ++at;
    Write("stack_used ");
    WriteHex(static_cast<uint16_t>(top - at), 4);
    Write("\r\n");
    uint16_t isr = ParseHex(isrStack);
    at = isr;
    while (at < isr + 512 && dosrt::FarPeekByte(dataSegment, at) == 0xA5) ++at;
    Write("isr_stack_used ");
    WriteHex(static_cast<uint16_t>(isr + 512 - at), 4);
    Write("\r\n");
}

// --- SCREEN -----------------------------------------------------------------

void RunScreen() {
    char row[82];
    for (uint8_t y = 0; y < 25; ++y) {
        for (uint8_t x = 0; x < 80; ++x)
            row[x] = static_cast<char>(pc::LoadVideoCell(0xB800, static_cast<uint16_t>(y * 160 + x * 2)) & 0xFF);
        row[80] = '\r';
        row[81] = '\n';
        uint16_t done;
        pc::DosWrite(report, row, 82, done);
    }
}

}  // namespace

[[noreturn]] void ProgramMain() {
    char command[16];
    char path[64];
    char third[64];
    pc::GetArgument(1, command, sizeof command);
    pc::GetArgument(2, path, sizeof path);
    pc::GetArgument(3, third, sizeof third);

    if (Same(command, "EXIT")) {
        OpenReport(third);
        pc::AddExitStep(StepLast);
        pc::AddExitStep(StepSecond);
        pc::AddExitStep(StepFirst);
        pc::ExitProgram(ToNumber(path));
    }
    if (Same(command, "BREAK")) {
        // As the BIOS does on Ctrl-Break; the next keyboard poll ends us.
        OpenReport(path);
        pc::AddExitStep(StepLast);
        asm volatile("int $0x1B" ::: "memory");
        pc::ConsoleKeyPressed();
        Write("not ended\r\n");
        pc::ExitProgram(0);
    }
    if (Same(command, "DIVIDE")) {
        OpenReport(path);
        pc::AddExitStep(StepLast);
        volatile uint32_t zero = 0;
        volatile uint32_t quotient = 1000u / zero;
        (void)quotient;
        Write("not ended\r\n");
        pc::ExitProgram(0);
    }
    if (Same(command, "CHECK")) {
        if (!OpenReport(third)) pc::ExitProgram(2);
        RunCheck(path);
        Write(failures == 0 ? "done ok\r\n" : "done FAIL\r\n");
        CloseReport();
        pc::ExitProgram(failures == 0 ? 0 : 1);
    }
    if (Same(command, "STACK")) {
        if (!OpenReport(path)) pc::ExitProgram(2);
        char isr[8];
        pc::GetArgument(4, isr, sizeof isr);
        RunStack(third, isr);
        CloseReport();
        pc::ExitProgram(0);
    }
    if (Same(command, "SAVE")) {
        MachineState state = TakeState();
        pc::FileHandle f;
        uint16_t done;
        if (pc::DosCreate(path, f) != 0 || pc::DosWrite(f, &state, sizeof state, done) != 0) pc::ExitProgram(2);
        pc::DosClose(f);
        pc::ExitProgram(0);
    }
    if (Same(command, "MARK")) {
        OpenReport(path);
        RunMark();
        CloseReport();
        pc::ExitProgram(failures == 0 ? 0 : 1);
    }
    if (Same(command, "WAIT")) {
        const uint32_t start = pc::BiosTicks();
        while (pc::BiosTicks() - start < ToNumber(path)) pc::IdleWait();
        pc::ExitProgram(0);
    }
    if (Same(command, "SCREEN")) {
        if (!OpenReport(path)) pc::ExitProgram(2);
        RunScreen();
        CloseReport();
        pc::ExitProgram(0);
    }
    if (Same(command, "SELF")) {
        if (!OpenReport(path)) pc::ExitProgram(2);
        RunSelf();
    } else if (Same(command, "COM")) {
        if (!OpenReport(third)) pc::ExitProgram(2);
        RunCom(path);
    } else {
        pc::ExitProgram(99);
    }
    Write(failures == 0 ? "done ok\r\n" : "done FAIL\r\n");
    CloseReport();
    pc::ExitProgram(failures == 0 ? 0 : 1);
}
