// What follows ESC for an @X code's background digit 0..7 and foreground
// 0..F: the door's table for an ANSI caller, which the BBS side uses too for
// the sysop's own texts, so that both colour alike.
#pragma once

namespace colour_sequences {

inline constexpr const char* kBackground[8] = {
    "[0m", "[0;34;44m", "[0;34;42m", "[0;34;46m", "[0;34;41m", "[0;34;45m", "[0;34;43m", "[0;34;47m",
};
inline constexpr const char* kForeground[16] = {
    "[30m",   "[34m",   "[32m",   "[36m",   "[31m",   "[35m",   "[33m",   "[37m",
    "[1;30m", "[1;34m", "[1;32m", "[1;36m", "[1;31m", "[1;35m", "[1;33m", "[0;1m",
};

}  // namespace colour_sequences
