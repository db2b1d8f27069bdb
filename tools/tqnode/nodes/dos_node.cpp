#include "tools/tqnode/nodes/dos_node.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/tqnode/nodes/child_process.h"
#include "tools/tqnode/dropfiles/default_records.h"
#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
    if (WriteFileAtomically(path, text.data(), text.size())) return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

// DOS's IF ERRORLEVEL n is true for every code of n or more, so the tests go
// from the top down; each writes the code it found. The door runs only once
// LINEUP.COM has the line up (no RC.TXT otherwise: the door did not run).
std::string RunBatch(int node) {
    std::string n = std::to_string(node);
    std::string bat = "@echo off\r\nSET SYSTEM=C:\\BBS\\\r\nC:\\LINEUP.COM\r\nIF ERRORLEVEL 1 GOTO done\r\n"
                      "C:\\TQSTATS.EXE " + n + " C:\\BBS\r\n";
    for (int code = 255; code >= 0; --code)
        bat += "IF ERRORLEVEL " + std::to_string(code) + " GOTO e" + std::to_string(code) + "\r\n";
    for (int code = 255; code >= 0; --code)
        bat += ":e" + std::to_string(code) + "\r\necho door " + std::to_string(code) + "> C:\\RC.TXT\r\nGOTO done\r\n";
    // DOSBox sends what the door put on the line in packets, a little after
    // the UART has shifted it out; a DOSBox that quit at once would drop the
    // last packet, so the batch file waits a moment before it ends.
    return bat + ":done\r\nC:\\LINEWAIT.COM\r\n";
}

// LINEWAIT.COM: waits for nine timer ticks (half a second) by the BIOS
// tick count at 0040:006C, halting between ticks so DOSBox idles and runs its
// devices meanwhile, then ends with INT 21h function 4Ch.
constexpr unsigned char kLineWait[] = {
    0x31, 0xC0,                    // xor ax, ax
    0x8E, 0xC0,                    // mov es, ax
    0x26, 0x8B, 0x1E, 0x6C, 0x04,  // mov bx, es:[046Ch]
    0xFB,                          // wait: sti
    0xF4,                          // hlt
    0x26, 0xA1, 0x6C, 0x04,        // mov ax, es:[046Ch]
    0x29, 0xD8,                    // sub ax, bx
    0x3D, 0x09, 0x00,              // cmp ax, 9
    0x72, 0xF3,                    // jb wait
    0xB8, 0x00, 0x4C,              // mov ax, 4C00h
    0xCD, 0x21,                    // int 21h
};

// LINEUP.COM: raises DTR and RTS on the node's COM port and waits, at most
// ten seconds (182 timer ticks), until the modem status shows the carrier
// (DCD); exit code 0 then, 1 without it. DOSBox's nullmodem (usedtr:1)
// dials tqnode's line port when DTR comes on and raises DCD when it is
// through. Its DCD before that tells nothing (DOSBox 0.74 shows it on before
// the first dial, and a connection made when DOSBox starts leaves it off
// for good: MSR 30h), so DCD counts only from four ticks after DTR, once
// DOSBox (which looks at DTR every 50 ms) has dialled. The door then finds
// its caller there from its first byte to its first wait for a key.
std::string LineUpProgram(int comNumber) {
    static constexpr uint16_t kComBase[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    const uint16_t modemControl = static_cast<uint16_t>(kComBase[(comNumber - 1) & 3] + 4);
    const unsigned char code[] = {
        0xBA, static_cast<unsigned char>(modemControl), static_cast<unsigned char>(modemControl >> 8),  // mov dx, MCR
        0xB0, 0x03,                    // mov al, DTR | RTS
        0xEE,                          // out dx, al
        0x83, 0xC2, 0x02,              // add dx, 2: the modem status register
        0x31, 0xC0,                    // xor ax, ax
        0x8E, 0xC0,                    // mov es, ax
        0x26, 0x8B, 0x1E, 0x6C, 0x04,  // mov bx, es:[046Ch]
        0xFB,                          // wait: sti
        0xF4,                          // hlt
        0x26, 0xA1, 0x6C, 0x04,        // mov ax, es:[046Ch]
        0x29, 0xD8,                    // sub ax, bx: the ticks since DTR
        0x3D, 0x04, 0x00,              // cmp ax, 4
        0x72, 0xF3,                    // jb wait: DOSBox has not dialled yet
        0x3D, 0xB6, 0x00,              // cmp ax, 182
        0x73, 0x0A,                    // jae fail
        0xEC,                          // in al, dx
        0xA8, 0x80,                    // test al, 80h (DCD)
        0x74, 0xE9,                    // jz wait
        0xB8, 0x00, 0x4C,              // mov ax, 4C00h
        0xCD, 0x21,                    // int 21h
        0xB8, 0x01, 0x4C,              // fail: mov ax, 4C01h
        0xCD, 0x21,                    // int 21h
    };
    return std::string(reinterpret_cast<const char*>(code), sizeof code);
}

std::string DosBoxConf(const std::string& mountDir, int comNumber, int linePort) {
    std::string serial;
    for (int com = 1; com <= 4; ++com) {
        serial += "serial" + std::to_string(com) + "=";
        if (com == comNumber)
            serial += "nullmodem server:127.0.0.1 port:" + std::to_string(linePort) + " transparent:1 usedtr:1\n";
        else
            serial += "disabled\n";
    }
    // A fixed speed, so that a DOSBox that waits for its caller sleeps
    // instead of spinning at full speed; a 386 of this speed sends the stats
    // screen faster than the line carries it.
    return "[sdl]\noutput=surface\n[dosbox]\nmemsize=4\n[cpu]\ncore=normal\ncycles=fixed 20000\n"
           "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\n[midi]\nmpu401=none\n"
           "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[joystick]\njoysticktype=none\n"
           "[serial]\n" + serial +
           "[autoexec]\nmount c \"" + mountDir + "\"\nc:\ncall C:\\RUN.BAT\nexit\n";
}

}  // namespace

std::string FindDosBox() {
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/dosbox";
            if (access(candidate.c_str(), X_OK) == 0 && !IsDirectory(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string DefaultDosExePath(const std::string& given) {
    if (!given.empty()) return given;
    std::string self = ProgramDirectory();
    if (self.empty()) self = ".";
    std::string built = self + "/platform/dos/TQSTATS.EXE";
    if (access(built.c_str(), R_OK) == 0) return built;
    std::string installed = self + "/../share/tqstats/TQSTATS.EXE";  // make install's place for it
    if (access(installed.c_str(), R_OK) == 0) return installed;
    return self + "/TQSTATS.EXE";
}

bool FindDosDoor(std::string given, std::string& dosbox, std::string& dosExe, std::string& error) {
    dosbox = FindDosBox();
    if (dosbox.empty()) {
        error = "--dos needs dosbox, and there is none on PATH";
        return false;
    }
    dosExe = DefaultDosExePath(given);
    if (access(dosExe.c_str(), R_OK) != 0) {
        error = "--dos: the DOS program " + dosExe + " cannot be read (" + std::strerror(errno) +
                "); name it with --dos-exe PATH";
        if (given.empty()) error += std::string(" (without it tqnode looks at ") + kDosExePlaces + ")";
        return false;
    }
    return true;
}

bool PrepareDosNode(const std::string& bbsDir, int node, const std::string& bbsConfigPath, int comNumber,
                    const std::string& dosExe, DosNode& out, std::string& error) {
    std::string n = std::to_string(node);
    out.dir = bbsDir + "/dos/node" + n;
    for (unsigned char c : out.dir)
        if (c == '"' || c < 0x20) {
            error = "the directory " + out.dir + " cannot be mounted in DOSBox (a quote or control character)";
            return false;
        }
    std::string dosBbs = out.dir + "/BBS";
    if (!MakeDirectories(dosBbs)) {
        error = "cannot make " + dosBbs + ": " + std::strerror(errno);
        return false;
    }
    // DOSBox's drive C: gets the door's program and runs it: no one else
    // may put anything there.
    for (const std::string& dir : {out.dir, dosBbs})
        if (!IsOwnDirectory(dir, error)) return false;
    std::string content, exe;
    if (!ReadWholeFile(bbsConfigPath, content) || content.size() < NodeConfig::kSize) {
        error = "cannot read the node configuration " + bbsConfigPath;
        return false;
    }
    NodeConfig config;
    std::memcpy(config.bytes, content.data(), NodeConfig::kSize);
    config.setDropFileDir(ToText("C:\\BBS"));
    config.setCaptureDir(ToText("C:\\BBS"));
    std::string nodeConfig = dosBbs + "/CONFIG." + n;
    if (!WriteFileAtomically(nodeConfig, config.bytes, NodeConfig::kSize)) {
        error = "cannot write " + nodeConfig + ": " + std::strerror(errno);
        return false;
    }
    if (!ReadWholeFile(dosExe, exe)) {
        error = "cannot read the DOS program " + dosExe + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteText(out.dir + "/TQSTATS.EXE", exe, error) || !WriteText(out.dir + "/RUN.BAT", RunBatch(node), error) ||
        !WriteText(out.dir + "/LINEWAIT.COM", std::string(reinterpret_cast<const char*>(kLineWait), sizeof kLineWait),
                   error) ||
        !WriteText(out.dir + "/LINEUP.COM", LineUpProgram(comNumber), error))
        return false;
    out.confPath = out.dir + "/dosbox.conf";
    out.resultPath = out.dir + "/RC.TXT";
    if (unlink(out.resultPath.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + out.resultPath + ": " + std::strerror(errno);
        return false;
    }
    out.paths.systemDir = "C:\\BBS\\";
    out.paths.statsDir = "C:\\BBS";
    out.paths.configPath = nodeConfig;
    out.paths.dropFilePath = dosBbs + "/TQDOOR." + n;
    out.paths.comNumber = comNumber;
    return true;
}

bool WriteDosBoxConf(const DosNode& node, int linePort, std::string& error) {
    return WriteText(node.confPath, DosBoxConf(node.dir, node.paths.comNumber, linePort), error);
}

pid_t StartDosBox(const std::string& dosbox, const DosNode& node, const std::string& logPath, int lockFd,
                  int niceness, std::string& error) {
    ChildLaunch child;
    child.what = "DOSBox";
    child.argv = {dosbox, "-conf", node.confPath, "-noconsole"};
    child.env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + node.dir, "PATH=/usr/bin:/bin"};
    child.logPath = logPath;
    child.workDir = node.dir;
    if (lockFd >= 0) child.lockFd = lockFd;
    child.niceness = niceness;
    return StartChild(child, error);
}

int DosDoorExitCode(const DosNode& node) {
    std::string text;
    if (!ReadWholeFile(node.resultPath, text)) return -1;
    size_t at = text.find("door ");
    if (at == std::string::npos) return -1;
    int code = 0, digits = 0;
    for (size_t i = at + 5; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3; ++i, ++digits)
        code = code * 10 + (text[i] - '0');
    return digits > 0 && code <= 255 ? code : -1;
}

}  // namespace tqnode
