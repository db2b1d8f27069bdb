/*
 * Fills a HostCall from a drop file's lines by running a table of rules, and supplies the readers
 * that several formats share. ApplyRules calls each rule's reader in table order; a reader either
 * stores its value and returns true, or leaves its field alone and describes the problem.
 * ApplyRules alone decides what a failure means, from the rule's `required` flag: refuse the file,
 * or add a note and go on.
 */
#include "tools/tqnode/dropfiles/line_rules.h"

#include <algorithm>

namespace tqnode {

bool ApplyRules(const DropFileText& text, const LineRule* rules, size_t count, const ReadSettings& settings,
                HostCall& call, std::string& error) {
    for (size_t i = 0; i < count; ++i) {
        const LineRule& rule = rules[i];
        // Lines count from 1. The line is looked at only when it exists; an empty optional line
        // counts as missing, while an empty required one goes to its reader to judge.
        if (rule.line > text.LineCount() || (!rule.required && text.Line(rule.line).empty())) {
            if (!rule.required) continue;  // an older or shorter form: the neutral value
            error = text.Where(rule.line, rule.what) + " is missing: the file ends after line " +
                    std::to_string(text.LineCount());
            return false;
        }
        std::string problem;
        if (rule.read(text, rule.line, rule.what, settings, call, problem)) continue;
        if (rule.required) {
            // The rules before this one have already filled the call, so after false it is only
            // partly set.
            error = problem;
            return false;
        }
        call.notes.push_back(problem + "; taken as not told");
    }
    return true;
}

namespace rules {

// Succeeds without looking at the line; marked as required, such a rule still insists that the
// line exists.
bool Ignored(const DropFileText&, int, const char*, const ReadSettings&, HostCall&, std::string&) { return true; }

bool SecondsLeft(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                 std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    if (*value <= 0) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + ": the caller has no time left";
        return false;
    }
    call.secondsLeft = *value;
    return true;
}

bool MinutesLeft(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
                 std::string& problem) {
    // Stores the minutes in secondsLeft first, which also refuses zero and less; the next step
    // turns them into seconds.
    if (!SecondsLeft(text, line, what, settings, call, problem)) return false;
    // 90 minutes become 5400 seconds. A number too large to multiply is held at INT64_MAX, as
    // signed overflow would be undefined.
    call.secondsLeft = call.secondsLeft > INT64_MAX / 60 ? INT64_MAX : call.secondsLeft * 60;
    return true;
}

bool Node(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
          std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    // Out of range is refused and not clamped, because taking 300 as 255 would name some other
    // node.
    if (*value < 1 || *value > 255) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is not a node the door can run on (1 to 255)";
        return false;
    }
    call.node = static_cast<int>(*value);
    return true;
}

bool SecurityLevel(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                   std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    // 300 becomes 255 and -5 becomes 0; clamping in 64 bits comes before the narrowing to int.
    call.securityLevel = static_cast<int>(std::clamp<int64_t>(*value, 0, 255));
    return true;
}

bool Baud(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
          std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    // 0 is a local caller's; a rate above what a UART divides to is nobody's.
    if (*value > 0 && *value <= 115200) call.baud = static_cast<int>(*value);
    // A rate out of range still counts as read: baud keeps 0, meaning not told, and no note is
    // made.
    return true;
}

bool LastDate(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
              std::string& problem) {
    auto value = lines::Date(text, line, what, problem);
    if (!value) return false;
    call.lastDateOn = *value;
    return true;
}

bool Location(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    // The room includes the length byte in front of the text, hence one character less.
    call.location = lines::Name(text, line, DoorInfo::kUserLocationRoom - 1);
    return true;
}

}  // namespace rules

}  // namespace tqnode
