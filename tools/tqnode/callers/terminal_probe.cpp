#include "tools/tqnode/callers/terminal_probe.h"

namespace tqnode {
namespace {

constexpr char kEsc = '\x1b';
constexpr int kColumn = 78;   // where the character goes
constexpr size_t kMostDigits = 5;  // of a row or a column in the report

}  // namespace

std::string_view TerminalProbe::Question() {
    // Cursor saved (ESC 7 for an xterm, ESC [ s for ANSI.SYS's heirs); row
    // 1, column 78; the euro sign in UTF-8; where is the cursor; the three
    // cells erased; the cursor back where it was.
    return "\x1b" "7\x1b[s\x1b[1;78H\xe2\x82\xac\x1b[6n\x1b[1;78H\x1b[K\x1b[u\x1b" "8";
}

void TerminalProbe::Reported(int row, int column) {
    Profile p;  // a BBS terminal in code page 437 unless the place says otherwise
    if (row == 1 && column == kColumn + 1) p = {TerminalKind::Xterm, Charset::Utf8};
    else if (row == 1 && column == kColumn + 2) p = {TerminalKind::Xterm, Charset::Cp437};
    found_ = p;
}

void TerminalProbe::Pass(std::string& out) {
    out += held_;
    held_.clear();
}

void TerminalProbe::Filter(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
        if (!Pending()) {
            Pass(out);
            out += c;
            continue;
        }
        if (held_.empty()) {
            if (c == kEsc) held_ += c;
            else out += c;
            continue;
        }
        bool fits = false;
        if (held_.size() == 1) fits = c == '[';
        else if (c >= '0' && c <= '9') {
            size_t start = held_.find(';');
            start = start == std::string::npos ? 2 : start + 1;
            fits = held_.size() - start < kMostDigits;
        }
        else if (c == ';') fits = held_.find(';') == std::string::npos && held_.size() > 2;
        else if (c == 'R') {
            size_t semicolon = held_.find(';');
            if (semicolon != std::string::npos && semicolon + 1 < held_.size()) {
                int row = std::stoi(held_.substr(2, semicolon - 2));
                int column = std::stoi(held_.substr(semicolon + 1));
                held_.clear();
                Reported(row, column);
                continue;
            }
        }
        if (fits) {
            held_ += c;
            continue;
        }
        // Not the report after all: what was held goes on, and this byte is
        // looked at afresh (it may begin the report itself).
        Pass(out);
        if (c == kEsc) held_ += c;
        else out += c;
    }
}

}  // namespace tqnode
