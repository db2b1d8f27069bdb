// A format's reader as a table: one rule per line of the format's public
// description, each naming the line, what it holds and how it fills the
// call (host_call.h). A line the call cannot do without (the line to the
// caller, the node, the time left) refuses the file when it is missing or
// does not read, naming the line and what it holds; any other line that does
// not read keeps its neutral value, with a note for the sysop.
#pragma once

#include <cstddef>
#include <string>

#include "tools/tqnode/dropfiles/drop_file_text.h"
#include "tools/tqnode/dropfiles/host_call.h"

namespace tqnode {

// What the sysop tells about the host's habits where a format leaves room
// for two readings.
struct ReadSettings {
    int dorinfoAnsi = 1;         // the DORINFOx.DEF graphics number that means ANSI: 1 (or more), or 2 (or more)
    bool door32Seconds = false;  // the host writes DOOR32.SYS line 9 in seconds, not minutes
};

struct LineRule {
    int line;
    const char* what;
    bool required;
    // Fills the call from the line; false with `problem` when it does not read.
    bool (*read)(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
                 std::string& problem);
};

// Runs the rules in order. False with `error` when a required line is
// missing or does not read.
bool ApplyRules(const DropFileText& text, const LineRule* rules, size_t count, const ReadSettings& settings,
                HostCall& call, std::string& error);

template <size_t N>
bool ApplyRules(const DropFileText& text, const LineRule (&rules)[N], const ReadSettings& settings, HostCall& call,
                std::string& error) {
    return ApplyRules(text, rules, N, settings, call, error);
}

// The fields most formats share, read the same way everywhere.
namespace rules {

bool Ignored(const DropFileText&, int, const char*, const ReadSettings&, HostCall&, std::string&);
// The time left, in seconds or minutes: more than 0 (a caller without time
// is not let in); far more than a day is kept as told and bounded in the
// record.
bool SecondsLeft(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                 std::string& problem);
bool MinutesLeft(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                 std::string& problem);
// 1..255.
bool Node(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
          std::string& problem);
// Taken to 0..255 (the record holds one byte).
bool SecurityLevel(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                   std::string& problem);
bool Baud(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
          std::string& problem);
bool LastDate(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
              std::string& problem);
bool Location(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
              std::string& problem);

// A count of the record (0..2147483647) at a member of the call.
template <int32_t HostCall::*field>
bool Count(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
           std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    call.*field = CountOf(*value);
    return true;
}

// Kilobytes into an amount of bytes.
template <double HostCall::*field>
bool Kilobytes(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
               std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    call.*field = static_cast<double>(CountOf(*value)) * 1024.0;
    return true;
}

}  // namespace rules

}  // namespace tqnode
