// Finding a caller's terminal without its word for it: a cursor position
// report after one character written where the three kinds of terminal
// leave the cursor in three different places.
//
// The question goes to row 1, column 78 and writes the euro sign in UTF-8
// (three bytes). A UTF-8 terminal shows one character and reports column 79;
// a terminal that shows the bytes as code page 437 shows three, and then
// either waits with the wrap at column 80 (an xterm-like terminal in CP437)
// or, as a BBS terminal does, is on row 2 column 1 already. Columns 78 to 80
// of row 1 are erased and the cursor put back where it was, so nothing of
// the question stays on the screen (what stood in those three cells goes,
// before a door that clears the screen anyway). A terminal that answers
// nothing has not been hurt by it and gets the bytes as the door sends them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/tqnode/callers/terminal_profile.h"

namespace tqnode {

class TerminalProbe {
public:
    // The bytes of the question, to go to the caller exactly as they are
    // (not through a profile): nothing is translated in them.
    static std::string_view Question();

    // The question has been sent: a report is looked for from now on.
    void Asked() { asked_ = true; }
    bool Pending() const { return asked_ && !found_; }

    // The caller's bytes with the report taken out, appended to `out`; a
    // report may be split across reads. Bytes that only looked like its
    // beginning (an arrow key's ESC [ A) pass on unchanged.
    void Filter(std::string_view bytes, std::string& out);

    // What the report says, once it came.
    const std::optional<Profile>& Found() const { return found_; }

private:
    void Reported(int row, int column);
    void Pass(std::string& out);

    bool asked_ = false;
    std::optional<Profile> found_;
    std::string held_;  // ESC [ digits ; digits so far, not yet known to be the report
};

}  // namespace tqnode
