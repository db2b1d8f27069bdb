// The virtual PC's interrupt controllers: two cascaded 8259As, the master at
// 20h/21h (IRQ 0..7) and the slave at A0h/A1h (IRQ 8..15) on the master's IRQ 2,
// as an AT BIOS leaves them: edge triggered, master vectors 08h-0Fh, slave
// vectors 70h-77h, fully nested, normal end of interrupt.
//
// Devices drive request lines with SetIrqLevel; a rising edge sets the request
// (level triggered mode: the level itself). The machine takes interrupts
// through Acknowledge (hostpc::InterruptController).
#pragma once

#include <cstdint>

#include "platform/host/machine.h"

namespace hostpc {

namespace pic_port {
constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterData = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveData = 0xA1;
}  // namespace pic_port

// Command bits written to the even port.
namespace pic_command {
constexpr uint8_t kIcw1 = 0x10;            // ICW1: starts initialisation
constexpr uint8_t kIcw1NeedIcw4 = 0x01;    // IC4
constexpr uint8_t kIcw1Single = 0x02;      // SNGL: no ICW3
constexpr uint8_t kIcw1LevelTriggered = 0x08;  // LTIM
constexpr uint8_t kOcw3 = 0x08;            // with bit 4 clear: OCW3, else OCW2
constexpr uint8_t kOcw2Eoi = 0x20;         // EOI
constexpr uint8_t kOcw2Specific = 0x40;    // SL: level in bits 0..2
constexpr uint8_t kOcw2Rotate = 0x80;      // R
constexpr uint8_t kOcw2LevelMask = 0x07;
constexpr uint8_t kNonSpecificEoi = 0x20;
constexpr uint8_t kOcw3ReadRegister = 0x02;  // RR: bit 0 chooses
constexpr uint8_t kOcw3ReadIsr = 0x01;       // RIS: ISR instead of IRR
constexpr uint8_t kOcw3Poll = 0x04;          // P
constexpr uint8_t kOcw3SetSpecialMask = 0x20;  // SMM, acted on with ESMM
constexpr uint8_t kOcw3EnableSpecialMask = 0x40;  // ESMM
constexpr uint8_t kIcw4Auto = 0x02;          // AEOI
}  // namespace pic_command

// One 8259A. Registers are fields; hidden state is marked.
struct Pic8259 {
    uint8_t irr = 0;         // interrupt request register
    uint8_t isr = 0;         // in-service register
    uint8_t imr = 0;         // interrupt mask register (OCW1)
    uint8_t vectorBase = 0;  // ICW2, low 3 bits zero
    uint8_t cascade = 0;     // ICW3: master: lines with a slave; slave: its id
    bool levelTriggered = false;  // ICW1 LTIM
    bool autoEoi = false;         // ICW4 AEOI
    bool rotateInAutoEoi = false; // OCW2 rotate in automatic EOI mode
    bool specialMask = false;     // OCW3 special mask mode
    bool readIsr = false;         // OCW3: the even port reads ISR, else IRR
    bool pollNext = false;        // OCW3 poll: the next even-port read is a poll
    uint8_t lowestPriority = 7;   // the line with the lowest priority (rotation)
    // Hidden: the initialisation sequence: the next data-port write is ICW 2, 3 or 4 (0: OCW1).
    uint8_t initStep = 0;
    bool expectIcw3 = false;      // hidden: ICW1 without SNGL
    bool expectIcw4 = false;      // hidden: ICW1 with IC4
    // Hidden: the request input levels as last driven, for edge detection.
    uint8_t lines = 0;
};

class PicPair : public InterruptController, public IoDevice {
public:
    PicPair();
    // Both chips as the BIOS initialised them, with its masks (master B8h:
    // timer, keyboard, cascade and floppy open; slave BDh).
    void Reset();

    // A device's request line: irq 0..15.
    void SetIrqLevel(uint8_t irq, bool level);

    // InterruptController.
    bool Acknowledge(uint8_t& vector) override;
    // IoDevice: 20h/21h and A0h/A1h.
    uint8_t In(uint16_t port) override;
    void Out(uint16_t port, uint8_t value) override;

    // Whether an unmasked request waits that an acknowledge would take.
    bool InterruptPending() const;
    const Pic8259& Master() const { return master_; }
    const Pic8259& Slave() const { return slave_; }

private:
    static void WriteCommand(Pic8259& chip, uint8_t value);
    static void WriteData(Pic8259& chip, uint8_t value);
    static uint8_t ReadCommand(Pic8259& chip);
    static int HighestRequest(const Pic8259& chip);  // the line to serve, or -1
    static uint8_t Poll(Pic8259& chip);
    static void EndOfInterrupt(Pic8259& chip, uint8_t value);
    static void SetLine(Pic8259& chip, uint8_t line, bool level);
    // Carries the slave's INT output to the master's IR2.
    void UpdateCascade();

    Pic8259 master_;
    Pic8259 slave_;
};

// The machine's controller pair.
PicPair& Pics();
// Resets the pair to the BIOS state, maps its ports and makes it the
// machine's interrupt controller. Safe to call again after a machine reset.
void AttachPics();
void DetachPics();

}  // namespace hostpc
