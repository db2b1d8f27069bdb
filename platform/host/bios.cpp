// The virtual PC's BIOS: the timer tick count, the bytes of the address
// space the core peeks at (model byte, configuration table, data area) and
// the video and system services the core calls.
#include <time.h>

#include "platform/host/fossil_service.h"
#include "platform/host/machine.h"
#include "platform/host/virtual_pc.h"
#include "platform/platform.h"
#include "serial/fossil_interface.h"

namespace hostpc {
using pc::BiosRegisters;
namespace {

constexpr uint32_t kTicksPerDay = 1573040;
constexpr uint64_t kNsPerDay = 86400ull * 1000000000ull;

// Segments and offsets of what PeekByte answers.
constexpr uint16_t kBiosSegment = 0xF000;
constexpr uint16_t kModelByteOffset = 0xFFFE;
constexpr uint16_t kConfigTableOffset = 0xE6F5;  // where AT-class BIOSes keep the C0h table
constexpr uint16_t kDataSegment = 0x0040;
constexpr uint16_t kDataVideoMode = 0x49;
constexpr uint16_t kDataColumns = 0x4A;      // word
constexpr uint16_t kDataPageSize = 0x4C;     // word
constexpr uint16_t kDataCursorPage0 = 0x50;  // column, then row
constexpr uint16_t kDataCursorShape = 0x60;  // end line, then start line
constexpr uint16_t kDataCrtcBase = 0x63;     // word
constexpr uint16_t kDataTicks = 0x6C;        // dword
constexpr uint16_t kDataRowsMinusOne = 0x84; // EGA and later

// The configuration table: length word, model, submodel, BIOS revision,
// feature byte 1 (second 8259, real-time clock, keyboard intercept), four more.
constexpr uint8_t kConfigTableLength = 8;
constexpr uint8_t kFeatureByte1 = 0x70;

// Video service numbers (AH) and the values they answer.
constexpr uint8_t kSetCursorShape = 0x01;
constexpr uint8_t kSetCursorPosition = 0x02;
constexpr uint8_t kReadCursor = 0x03;
constexpr uint8_t kGetVideoMode = 0x0F;
constexpr uint8_t kAlternateSelect = 0x12;
constexpr uint8_t kAlternateEgaInfo = 0x10;       // BL
constexpr uint8_t kAlternateAddressing = 0x32;    // BL
constexpr uint8_t kStateBuffer = 0x1C;
constexpr uint8_t kSystemConfiguration = 0xC0;    // INT 15h AH
constexpr uint8_t kUnsupported = 0x86;            // INT 15h AH on failure
constexpr int kPages = 8;

// What each adapter's BIOS answers to the queries that tell adapters apart.
struct AdapterBios {
    bool stateBuffer;   // 10h/1Ch answers AL=1Ch: VGA only
    bool addressing;    // 10h/12h BL=32h answers AL=12h: VGA and MCGA
    bool egaInfo;       // 10h/12h BL=10h fills BH, BL, CX: EGA and VGA
};

AdapterBios AnswersOf(Adapter adapter) {
    switch (adapter) {
    case Adapter::Vga: return {true, true, true};
    case Adapter::Mcga: return {false, true, false};
    case Adapter::Ega:
    case Adapter::EgaWithMda: return {false, false, true};
    case Adapter::Cga:
    case Adapter::Mda: return {false, false, false};
    }
    return {false, false, false};
}

struct Bios {
    uint32_t tickBase = 0;   // tick count at baseNs
    uint64_t baseNs = 0;
    // The ticks since baseNs for elapsed times in [tickFromNs, tickUntilNs):
    // the tick count is read far more often than it changes.
    uint64_t tickFromNs = 0;
    uint64_t tickUntilNs = 0;
    uint64_t ticksSinceBase = 0;
    uint8_t modelByte = 0xFC;
    uint8_t submodel = 0x01;
    // Text rows an EGA or VGA reports in the data area; the picture the
    // virtual PC paints and dumps is always the first 25 (tests set more).
    uint8_t textRows = 25;
    CursorState cursor;                 // page 0
    CursorState otherPages[kPages];     // positions of pages 1..7
    std::vector<std::pair<uint8_t, uint8_t>> shapeLog;
};

Bios& B() {
    static Bios bios;
    return bios;
}

uint32_t TicksSinceBase(uint64_t nowNs) {
    Bios& b = B();
    const uint64_t elapsed = nowNs - b.baseNs;
    if (elapsed < b.tickFromNs || elapsed >= b.tickUntilNs) {
        using Wide = unsigned __int128;
        const uint64_t ticks = static_cast<uint64_t>(Wide{elapsed} * kTicksPerDay / kNsPerDay);
        b.ticksSinceBase = ticks;
        // The elapsed times that give this count: from the first whose
        // product reaches it to the first that reaches the next.
        b.tickFromNs = static_cast<uint64_t>((Wide{ticks} * kNsPerDay + kTicksPerDay - 1) / kTicksPerDay);
        b.tickUntilNs = static_cast<uint64_t>((Wide{ticks + 1} * kNsPerDay + kTicksPerDay - 1) / kTicksPerDay);
    }
    return static_cast<uint32_t>(b.ticksSinceBase % kTicksPerDay);
}

uint32_t CurrentTicks(uint64_t nowNs) {
    return static_cast<uint32_t>((static_cast<uint64_t>(B().tickBase) + TicksSinceBase(nowNs)) % kTicksPerDay);
}

void VideoService(BiosRegisters& r) {
    Bios& bios = B();
    AdapterBios answers = AnswersOf(CurrentAdapter());
    switch (r.ah()) {
    case kSetCursorShape:  // CH start line (bit 5 hides), CL end line
        bios.cursor.startLine = static_cast<uint8_t>(r.cx >> 8);
        bios.cursor.endLine = static_cast<uint8_t>(r.cx & 0xFF);
        bios.shapeLog.emplace_back(bios.cursor.startLine, bios.cursor.endLine);
        NoteScreenChange();
        break;
    case kSetCursorPosition: {  // BH page, DH row, DL column
        CursorState& c = r.bh() == 0 ? bios.cursor : bios.otherPages[r.bh() % kPages];
        c.row = static_cast<uint8_t>(r.dx >> 8);
        c.column = static_cast<uint8_t>(r.dx & 0xFF);
        NoteScreenChange();
        break;
    }
    case kReadCursor: {  // BH page -> DH row, DL column, CH/CL shape
        const CursorState& c = r.bh() == 0 ? bios.cursor : bios.otherPages[r.bh() % kPages];
        r.dx = static_cast<uint16_t>((c.row << 8) | c.column);
        r.cx = static_cast<uint16_t>((bios.cursor.startLine << 8) | bios.cursor.endLine);
        break;
    }
    case kGetVideoMode:  // AL mode, AH columns, BH active page
        r.setAl(CurrentVideoMode());
        r.setAh(80);
        r.setBh(0);
        break;
    case kAlternateSelect:
        if (r.bl() == kAlternateAddressing && answers.addressing) {
            r.setAl(kAlternateSelect);
        } else if (r.bl() == kAlternateEgaInfo && answers.egaInfo) {
            r.setBh(0);      // colour monitor
            r.setBl(3);      // 256 KB
            r.cx = 0x0009;   // feature bits 0, switches: enhanced colour display
        }
        break;
    case kStateBuffer:
        if (answers.stateBuffer && r.al() == 0x00) {
            r.setAl(kStateBuffer);
            r.bx = 0x000D;  // 64-byte blocks for every state
        }
        break;
    default:
        break;  // services the core does not use leave the registers as they were
    }
}

void SystemService(BiosRegisters& r) {
    if (r.ah() == kSystemConfiguration && B().modelByte <= 0xFC) {
        r.es = kBiosSegment;
        r.bx = kConfigTableOffset;
        r.setAh(0);
        r.carry = false;
        return;
    }
    r.setAh(kUnsupported);
    r.carry = true;
}

uint8_t DataAreaByte(uint16_t offset) {
    const CursorState& c = B().cursor;
    bool mono = CurrentVideoMode() == 7;
    uint32_t ticks = CurrentTicks(NowNs());
    switch (offset) {
    case kDataVideoMode: return CurrentVideoMode();
    case kDataColumns: return 80;
    case kDataColumns + 1: return 0;
    case kDataPageSize: return 0x00;
    case kDataPageSize + 1: return 0x10;
    case kDataCursorPage0: return c.column;
    case kDataCursorPage0 + 1: return c.row;
    case kDataCursorShape: return c.endLine;
    case kDataCursorShape + 1: return c.startLine;
    case kDataCrtcBase: return mono ? 0xB4 : 0xD4;
    case kDataCrtcBase + 1: return 0x03;
    case kDataTicks: return static_cast<uint8_t>(ticks);
    case kDataTicks + 1: return static_cast<uint8_t>(ticks >> 8);
    case kDataTicks + 2: return static_cast<uint8_t>(ticks >> 16);
    case kDataTicks + 3: return static_cast<uint8_t>(ticks >> 24);
    case kDataRowsMinusOne: {
        Adapter a = CurrentAdapter();
        return (a == Adapter::Cga || a == Adapter::Mda) ? 0 : static_cast<uint8_t>(B().textRows - 1);
    }
    default: return 0;
    }
}

}  // namespace

void ResetBios(uint32_t startTicks, uint8_t modelByte, uint8_t submodel) {
    Bios& bios = B();
    bios.tickBase = startTicks % kTicksPerDay;
    bios.baseNs = NowNs();
    bios.tickUntilNs = 0;
    bios.modelByte = modelByte;
    bios.submodel = submodel;
    bios.textRows = 25;
    bool mono = CurrentVideoMode() == 7;
    bios.cursor = CursorState{};
    bios.cursor.startLine = mono ? 11 : 6;
    bios.cursor.endLine = mono ? 12 : 7;
    for (CursorState& page : bios.otherPages) page = CursorState{};
    bios.shapeLog.clear();
}

void SetTextRows(uint8_t rows) { B().textRows = rows; }

uint32_t TicksOfLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    uint64_t ns = (static_cast<uint64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1000000000ull +
                  static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<uint32_t>((static_cast<unsigned __int128>(ns) * kTicksPerDay / kNsPerDay) % kTicksPerDay);
}

void SetTicks(uint32_t ticks) {
    B().tickBase = ticks % kTicksPerDay;
    B().baseNs = NowNs();
    B().tickUntilNs = 0;
}

void AddTicks(uint32_t ticks) {
    B().tickBase = static_cast<uint32_t>((static_cast<uint64_t>(B().tickBase) + ticks) % kTicksPerDay);
}

const CursorState& Cursor() { return B().cursor; }

std::vector<std::pair<uint8_t, uint8_t>>& CursorShapeLog() { return B().shapeLog; }

}  // namespace hostpc

namespace pc {

uint32_t BiosTicks() {
    hostpc::Pump();
    // The time the pump just went on is precise enough for a count that
    // moves every 55 ms.
    uint32_t ticks = hostpc::CurrentTicks(hostpc::RecentNowNs());
    hostpc::NotePoll();
    return ticks;
}

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
    using namespace hostpc;
    if (segment == kBiosSegment && offset == kModelByteOffset) return B().modelByte;
    if (segment == kBiosSegment && offset >= kConfigTableOffset && offset < kConfigTableOffset + 10) {
        const uint8_t table[10] = {kConfigTableLength, 0, B().modelByte, B().submodel, 0, kFeatureByte1, 0, 0, 0, 0};
        return table[offset - kConfigTableOffset];
    }
    if (segment == hostpc::fossil::kIdentSegment) {
        uint8_t byte = 0;
        if (hostpc::fossil::IdentByte(offset, byte)) return byte;
    }
    // The FOSSIL's installation signature in the BIOS's INT 14h handler.
    if (const uint32_t handler = BiosVector(0x14); segment == (handler >> 16) && hostpc::fossil::Offered()) {
        const uint16_t at = static_cast<uint16_t>(offset - static_cast<uint16_t>(handler) - ::fossil::kSignatureOffset);
        const uint8_t signature[] = {static_cast<uint8_t>(::fossil::kSignature & 0xFF),
                                     static_cast<uint8_t>(::fossil::kSignature >> 8), ::fossil::kHighestFunctionNeeded};
        if (at < sizeof signature) return signature[at];
    }
    if (segment == kDataSegment && offset < 0x100) return DataAreaByte(offset);
    uint32_t linear = (static_cast<uint32_t>(segment) << 4) + offset;
    if (linear >= 0xB0000 && linear < 0xC0000) return VideoByteAt(linear);
    return 0;
}

void CallBios(uint8_t interrupt, BiosRegisters& registers) {
    hostpc::Pump();
    if (interrupt == 0x10) hostpc::VideoService(registers);
    else if (interrupt == 0x14) hostpc::fossil::Service(registers);
    else if (interrupt == 0x15) hostpc::SystemService(registers);
}

}  // namespace pc
