// A sampling profiler linked into TQPROF.EXE (the door with this file added;
// TQSTATS.EXE never has it): from program start to the last exit step the
// timer fires 256 times as often as the BIOS sets it (about 4,660 times a
// second of the emulated machine's time), and each time the address the
// processor was at is counted (profiler_entry.S). The last exit step puts
// the timer back and writes PROFILE.BIN:
//
//   "TQPF", samples in the BIOS segment (u32), samples elsewhere outside
//   this program (u32), then 65,536 bytes: one u16 count for each two-byte
//   address of the code segment.
//
// bench/dos_profile.py runs it and names the functions.
#include <cstdint>

#include "platform/dos/dos_runtime.h"
#include "platform/platform.h"

extern "C" {
void DosProfileTick();
extern uint8_t dosProfileOldVector[];  // in the code segment
uint16_t dosProfileSegment;
uint32_t dosProfileBiosSamples;
uint32_t dosProfileOtherSamples;
uint8_t dosProfileTickCount;
}

namespace {

constexpr uint8_t kTimerVector = 0x08;
constexpr uint16_t kPitControl = 0x43;
constexpr uint16_t kPitChannel0 = 0x40;
constexpr uint8_t kChannel0SquareWave = 0x36;  // channel 0, low then high byte, mode 3
constexpr uint16_t kFastDivisor = 256;         // 65536 / 256: 256 interrupts a BIOS tick
constexpr uint16_t kHistogramParagraphs = 0x1000;

pc::VectorAddress oldTimer;

void SetTimerDivisor(uint16_t divisor) {
    pc::OutPort(kPitControl, kChannel0SquareWave);
    pc::OutPort(kPitChannel0, static_cast<uint8_t>(divisor));
    pc::OutPort(kPitChannel0, static_cast<uint8_t>(divisor >> 8));
}

uint16_t Offset(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

bool DosCall(DosRegisters& r) {
    dosrt::Interrupt(0x21, r);
    return !r.carry();
}

void WriteProfile() {
    DosRegisters create;
    create.ax = 0x3C00;
    create.cx = 0;
    static const char kName[] = "PROFILE.BIN";
    create.dx = Offset(kName);
    if (!DosCall(create)) return;
    const uint16_t handle = create.ax;

    uint8_t header[12] = {'T', 'Q', 'P', 'F'};
    for (uint8_t i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<uint8_t>(dosProfileBiosSamples >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(dosProfileOtherSamples >> (8 * i));
    }
    DosRegisters w;
    w.ax = 0x4000;
    w.bx = handle;
    w.cx = sizeof header;
    w.dx = Offset(header);
    DosCall(w);
    for (uint16_t half = 0; half < 2; ++half) {
        DosRegisters h;
        h.ax = 0x4000;
        h.bx = handle;
        h.cx = 0x8000;
        h.dx = static_cast<uint16_t>(half * 0x8000u);
        h.ds = dosProfileSegment;
        DosCall(h);
    }
    DosRegisters c;
    c.ax = 0x3E00;
    c.bx = handle;
    DosCall(c);
}

void StopProfile() {
    pc::InterruptState s = pc::SaveAndDisableInterrupts();
    SetTimerDivisor(0);  // 65536, the BIOS's own rate
    pc::SetInterruptVector(kTimerVector, oldTimer);
    pc::RestoreInterrupts(s);
    WriteProfile();
}

__attribute__((constructor)) void StartProfile() {
    DosRegisters r;
    r.ax = 0x4800;
    r.bx = kHistogramParagraphs;
    if (!DosCall(r)) return;
    dosProfileSegment = r.ax;
    for (uint32_t at = 0; at < 0x10000; at += 2) dosrt::FarPokeWord(dosProfileSegment, static_cast<uint16_t>(at), 0);

    oldTimer = pc::GetInterruptVector(kTimerVector);
    const uint16_t code = DosCodeSegment();
    dosrt::FarPokeWord(code, Offset(dosProfileOldVector), static_cast<uint16_t>(oldTimer));
    dosrt::FarPokeWord(code, static_cast<uint16_t>(Offset(dosProfileOldVector) + 2), static_cast<uint16_t>(oldTimer >> 16));
    pc::AddExitStep(StopProfile);

    pc::InterruptState s = pc::SaveAndDisableInterrupts();
    pc::SetInterruptVector(kTimerVector, (static_cast<uint32_t>(code) << 16) | Offset(reinterpret_cast<const void*>(DosProfileTick)));
    SetTimerDivisor(kFastDivisor);
    pc::RestoreInterrupts(s);
}

}  // namespace
