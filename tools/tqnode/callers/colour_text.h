// The sysop's own texts for callers (the welcome before the name prompt,
// the goodbye after the door), written with the door's markup: @X colour
// codes, @ tokens and @CLS@, turned into what the door would send an ANSI
// caller for them, by the same rules. A pause mark (Ctrl-A) shows nothing
// here: the server does not wait inside a text.
#pragma once

#include <string>
#include <string_view>

namespace tqnode {

// Code page 437 text, line by line (LF or CR LF), as the door sends each
// line through its colour codes (its PutColourLine): the ANSI sequences, the
// tokens upper-cased, every line ended with CR LF. A text that set colours
// ends with a reset.
std::string ColourTextForCaller(std::string_view cp437);

// The file a sysop wrote for callers, as code page 437: taken as UTF-8 when
// it is valid UTF-8 (what a Linux editor writes; a character code page 437
// lacks becomes '?'), else as code page 437 bytes (ANSI art from DOS). At
// most kMostCallerText bytes are used. False with the reason when it
// cannot be read; a missing file is `missing` and no error.
constexpr size_t kMostCallerText = 16 * 1024;
bool ReadCallerText(const std::string& path, std::string& cp437, bool& missing, std::string& error);

}  // namespace tqnode
