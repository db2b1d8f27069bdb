// A drop file another BBS wrote, as numbered lines, however sloppily it was
// written: CR LF, LF-only or CR-only endings, a DOS end-of-file byte, blanks
// around values, blank lines after the last. The readers of the formats
// (door32_sys.h, door_sys.h, dorinfo_def.h, chain_txt.h) take their lines
// from here, and a format whose host reads the file back gets it with only
// the changed lines' text replaced, every other byte as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tqnode {

class DropFileText {
public:
    // `fileName` as the messages name the file ("door.sys").
    DropFileText(std::string content, std::string fileName);

    // Lines up to the last that holds anything.
    int LineCount() const { return static_cast<int>(spans_.size()); }
    // Line `number` (1-based) without the blanks around it; empty past the end.
    std::string Line(int number) const;
    // The line as it stands in the file, blanks and all.
    std::string Raw(int number) const;

    // A line that must never be shown (a password): a message that would
    // quote it, a line near it, or a line whose text as shown holds its
    // text as shown (the same text, or that text in quotes), says so
    // instead.
    void Secret(int number) { secret_ = number; }
    // "door.sys line 19 (minutes left)"
    std::string Where(int number, const char* what) const;
    // The line's text in quotes for a message, or what stands for a secret.
    std::string Quoted(int number) const;
    // A text in quotes as a message shows it: control bytes as \xNN, code
    // page 437 as UTF-8, at most 40 characters.
    static std::string Quote(const std::string& text);

    // The file with the text of some lines replaced (line number to its new
    // text); line ends and every other byte as they were.
    std::string WithLines(const std::map<int, std::string>& lines) const;

    const std::string& Content() const { return content_; }
    const std::string& FileName() const { return fileName_; }

private:
    std::string content_;
    std::string fileName_;
    std::vector<std::pair<size_t, size_t>> spans_;  // each line's text: start, length
    int secret_ = 0;
};

// Reading a line's value the way every format's reader needs it. Each gives
// the value, or nothing with `problem` saying what the line holds
// ("door.sys line 16 (times on): \"abc\" is not a whole number").
namespace lines {

// A whole number with an optional sign, blanks around it allowed. A number
// too long for 64 bits counts as that much (the "unlimited" of some hosts).
std::optional<int64_t> Number(const DropFileText& text, int line, const char* what, std::string& problem);

// A date as hosts write it: MM-DD-YY, MM/DD/YY, MM-DD-YYYY or MM/DD/YYYY
// (one-digit months and days too), given back as MM-DD-YY.
std::optional<std::string> Date(const DropFileText& text, int line, const char* what, std::string& problem);

// HH:MM (or H:MM), given back as HH:MM.
std::optional<std::string> Time(const DropFileText& text, int line, const char* what, std::string& problem);

// A name or place: code page 437 bytes, or UTF-8 (taken when the line is
// valid UTF-8 and holds more than ASCII) turned into code page 437, a
// character the code page lacks as '?'; control bytes removed, blanks
// around it trimmed, cut to `room` characters.
std::string Name(const DropFileText& text, int line, size_t room);

// Y or N (yes, no, 1, 0, true, false, on, off; any case).
std::optional<bool> YesNo(const DropFileText& text, int line, const char* what, std::string& problem);

// COMn or COMn: (n 0 to 255): n.
std::optional<int> ComPort(const DropFileText& text, int line, const char* what, std::string& problem);

}  // namespace lines

}  // namespace tqnode
