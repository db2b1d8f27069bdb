// A caller's line that speaks no protocol (a serial line, a raw socket, a
// door's standard input and output): the terminal profile on the bytes, and
// with --terminal auto the probe that finds the terminal (terminal_probe.h),
// since such a line has no way to tell a terminal type.
#pragma once

#include "tools/tqnode/callers/caller_line.h"
#include "tools/tqnode/callers/terminal_probe.h"

namespace tqnode {

class RawLine : public CallerLine {
public:
    explicit RawLine(TerminalSetting setting) : setting_(setting), profile_(ChooseProfile(setting, "")) {}

    bool Receive(const uint8_t* bytes, size_t count, std::string& typed) override;
    void Send(const std::string& cp437) override { profile_.ToCaller(cp437, output_); }
    std::string& Output() override { return output_; }
    void StartHandedOver() override;
    bool AwaitingTerminalType() const override { return probe_.Pending(); }
    void LockProfile() override;
    const Profile& Chosen() const override { return profile_.Chosen(); }

private:
    TerminalSetting setting_;
    TerminalProfile profile_;
    TerminalProbe probe_;
    bool locked_ = false;
    std::string output_;
};

}  // namespace tqnode
