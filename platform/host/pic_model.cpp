#include "platform/host/pic_model.h"

namespace hostpc {

namespace {

// OCW2 commands (bits 7..5: R, SL, EOI).
enum class Ocw2 : uint8_t {
    kRotateInAutoEoiClear = 0,
    kNonSpecificEoi = 1,
    kNoOperation = 2,
    kSpecificEoi = 3,
    kRotateInAutoEoiSet = 4,
    kRotateOnNonSpecificEoi = 5,
    kSetPriority = 6,
    kRotateOnSpecificEoi = 7,
};

constexpr uint8_t kPollInterrupt = 0x80;  // poll word: bit 7 set when a request was taken

uint8_t Bit(int line) { return static_cast<uint8_t>(1u << line); }

// Lines in priority order, highest first.
int LineAtPriority(const Pic8259& chip, int rank) { return (chip.lowestPriority + 1 + rank) & 7; }

// The in-service line of highest priority, or -1.
int HighestInService(const Pic8259& chip) {
    for (int rank = 0; rank < 8; ++rank) {
        const int line = LineAtPriority(chip, rank);
        if (chip.isr & Bit(line)) return line;
    }
    return -1;
}

// Takes a line in service as an acknowledge (or a poll) does.
void TakeInService(Pic8259& chip, int line) {
    // Edge mode: the request is consumed; level mode: the IRR follows the input.
    if (!chip.levelTriggered) chip.irr &= static_cast<uint8_t>(~Bit(line));
    if (chip.autoEoi) {
        if (chip.rotateInAutoEoi) chip.lowestPriority = static_cast<uint8_t>(line);
    } else {
        chip.isr |= Bit(line);
    }
}

}  // namespace

PicPair::PicPair() { Reset(); }

void PicPair::Reset() {
    master_ = Pic8259{};
    slave_ = Pic8259{};
    // The AT BIOS's initialisation: edge triggered, cascaded, 8086 mode.
    WriteCommand(master_, pic_command::kIcw1 | pic_command::kIcw1NeedIcw4);
    WriteData(master_, 0x08);        // ICW2: vectors 08h-0Fh
    WriteData(master_, 0x04);        // ICW3: a slave on IR2
    WriteData(master_, 0x01);        // ICW4: 8086 mode, normal EOI
    WriteCommand(slave_, pic_command::kIcw1 | pic_command::kIcw1NeedIcw4);
    WriteData(slave_, 0x70);         // ICW2: vectors 70h-77h
    WriteData(slave_, 0x02);         // ICW3: slave id 2
    WriteData(slave_, 0x01);         // ICW4
    WriteData(master_, 0xB8);        // OCW1: timer, keyboard, cascade, floppy open
    WriteData(slave_, 0xBD);         // OCW1: IRQ 9 and IRQ 14 open
    UpdateCascade();
}

void PicPair::SetIrqLevel(uint8_t irq, bool level) {
    if (irq < 8)
        SetLine(master_, irq, level);
    else if (irq < 16)
        SetLine(slave_, static_cast<uint8_t>(irq - 8), level);
    UpdateCascade();
}

bool PicPair::Acknowledge(uint8_t& vector) {
    const int line = HighestRequest(master_);
    if (line < 0) return false;
    TakeInService(master_, line);
    if (master_.cascade & Bit(line)) {
        const int slaveLine = HighestRequest(slave_);
        if (slaveLine < 0) {
            // The slave's request went away before the acknowledge: it
            // answers with its IR7 vector and nothing in service.
            vector = static_cast<uint8_t>(slave_.vectorBase | 7);
        } else {
            TakeInService(slave_, slaveLine);
            vector = static_cast<uint8_t>(slave_.vectorBase | slaveLine);
        }
    } else {
        vector = static_cast<uint8_t>(master_.vectorBase | line);
    }
    UpdateCascade();
    return true;
}

bool PicPair::InterruptPending() const { return HighestRequest(master_) >= 0; }

uint8_t PicPair::In(uint16_t port) {
    uint8_t value = 0xFF;
    switch (port) {
    case pic_port::kMasterCommand: value = ReadCommand(master_); break;
    case pic_port::kMasterData: value = master_.imr; break;
    case pic_port::kSlaveCommand: value = ReadCommand(slave_); break;
    case pic_port::kSlaveData: value = slave_.imr; break;
    default: break;
    }
    UpdateCascade();
    return value;
}

void PicPair::Out(uint16_t port, uint8_t value) {
    switch (port) {
    case pic_port::kMasterCommand: WriteCommand(master_, value); break;
    case pic_port::kMasterData: WriteData(master_, value); break;
    case pic_port::kSlaveCommand: WriteCommand(slave_, value); break;
    case pic_port::kSlaveData: WriteData(slave_, value); break;
    default: break;
    }
    UpdateCascade();
}

void PicPair::WriteCommand(Pic8259& chip, uint8_t value) {
    if (value & pic_command::kIcw1) {
        // ICW1: mask, in-service and requests cleared; a request must make a
        // new low-to-high transition; IR7 lowest; IRR reads; ICW4 functions off.
        chip.levelTriggered = (value & pic_command::kIcw1LevelTriggered) != 0;
        chip.expectIcw3 = !(value & pic_command::kIcw1Single);
        chip.expectIcw4 = (value & pic_command::kIcw1NeedIcw4) != 0;
        chip.initStep = 1;
        chip.imr = 0;
        chip.isr = 0;
        chip.irr = chip.levelTriggered ? chip.lines : 0;
        chip.lowestPriority = 7;
        chip.specialMask = false;
        chip.readIsr = false;
        chip.pollNext = false;
        chip.autoEoi = false;
        chip.rotateInAutoEoi = false;
        return;
    }
    if (value & pic_command::kOcw3) {
        // OCW3: read register select, poll, special mask mode.
        if (value & pic_command::kOcw3Poll) chip.pollNext = true;
        if (value & pic_command::kOcw3ReadRegister) chip.readIsr = (value & pic_command::kOcw3ReadIsr) != 0;
        if (value & pic_command::kOcw3EnableSpecialMask)
            chip.specialMask = (value & pic_command::kOcw3SetSpecialMask) != 0;
        return;
    }
    EndOfInterrupt(chip, value);  // OCW2
}

void PicPair::EndOfInterrupt(Pic8259& chip, uint8_t value) {
    const uint8_t level = value & pic_command::kOcw2LevelMask;
    switch (static_cast<Ocw2>(value >> 5)) {
    case Ocw2::kNonSpecificEoi: {
        const int line = HighestInService(chip);
        if (line >= 0) chip.isr &= static_cast<uint8_t>(~Bit(line));
        break;
    }
    case Ocw2::kSpecificEoi:
        chip.isr &= static_cast<uint8_t>(~Bit(level));
        break;
    case Ocw2::kRotateOnNonSpecificEoi: {
        const int line = HighestInService(chip);
        if (line >= 0) {
            chip.isr &= static_cast<uint8_t>(~Bit(line));
            chip.lowestPriority = static_cast<uint8_t>(line);
        }
        break;
    }
    case Ocw2::kRotateOnSpecificEoi:
        chip.isr &= static_cast<uint8_t>(~Bit(level));
        chip.lowestPriority = level;
        break;
    case Ocw2::kSetPriority:
        chip.lowestPriority = level;
        break;
    case Ocw2::kRotateInAutoEoiSet:
        chip.rotateInAutoEoi = true;
        break;
    case Ocw2::kRotateInAutoEoiClear:
        chip.rotateInAutoEoi = false;
        break;
    case Ocw2::kNoOperation:
        break;
    }
}

void PicPair::WriteData(Pic8259& chip, uint8_t value) {
    switch (chip.initStep) {
    case 1:  // ICW2
        chip.vectorBase = value & 0xF8;
        chip.initStep = chip.expectIcw3 ? 2 : (chip.expectIcw4 ? 3 : 0);
        break;
    case 2:  // ICW3
        chip.cascade = value;
        chip.initStep = chip.expectIcw4 ? 3 : 0;
        break;
    case 3:  // ICW4 (8086 mode, buffering and SFNM are accepted and ignored)
        chip.autoEoi = (value & pic_command::kIcw4Auto) != 0;
        chip.initStep = 0;
        break;
    default:  // OCW1
        chip.imr = value;
        break;
    }
}

uint8_t PicPair::ReadCommand(Pic8259& chip) {
    if (chip.pollNext) {
        chip.pollNext = false;
        return Poll(chip);
    }
    return chip.readIsr ? chip.isr : chip.irr;
}

uint8_t PicPair::Poll(Pic8259& chip) {
    const int line = HighestRequest(chip);
    if (line < 0) return 0;
    TakeInService(chip, line);
    return static_cast<uint8_t>(kPollInterrupt | line);
}

int PicPair::HighestRequest(const Pic8259& chip) {
    const uint8_t requests = chip.irr & static_cast<uint8_t>(~chip.imr);
    if (requests == 0) return -1;  // the common case: nothing asks
    for (int rank = 0; rank < 8; ++rank) {
        const int line = LineAtPriority(chip, rank);
        const uint8_t bit = Bit(line);
        // Fully nested: a line in service holds off itself and everything
        // below it. Special mask mode: only the line itself is held off.
        if ((chip.isr & bit) && !chip.specialMask) return -1;
        if ((requests & bit) && !(chip.isr & bit)) return line;
    }
    return -1;
}

void PicPair::SetLine(Pic8259& chip, uint8_t line, bool level) {
    const uint8_t bit = Bit(line);
    const bool wasHigh = (chip.lines & bit) != 0;
    if (level)
        chip.lines |= bit;
    else
        chip.lines &= static_cast<uint8_t>(~bit);
    if (chip.levelTriggered) {
        chip.irr = static_cast<uint8_t>((chip.irr & ~bit) | (level ? bit : 0));
    } else if (level && !wasHigh) {
        chip.irr |= bit;  // rising edge
    }
}

void PicPair::UpdateCascade() {
    const uint8_t masterLine = slave_.cascade & 7;
    SetLine(master_, masterLine, HighestRequest(slave_) >= 0);
}

PicPair& Pics() {
    static PicPair pair;
    return pair;
}

void AttachPics() {
    PicPair& pair = Pics();
    pair.Reset();
    MapIo(pic_port::kMasterCommand, 2, &pair);
    MapIo(pic_port::kSlaveCommand, 2, &pair);
    SetInterruptController(&pair);
}

void DetachPics() {
    UnmapIo(&Pics());
    SetInterruptController(nullptr);
}

}  // namespace hostpc
