// The door kit's state as DoorStart leaves it, without running the door: a
// fresh virtual PC (virtual clock) with drive C in a directory of this
// process that holds the session files, a local session on node 1 with the
// demo board's records, and the console window below the status bar when it
// is on. For the targets that drive one part of the kit directly.
#pragma once

#include <string>

namespace fuzz {

enum class Bar { Off, On };

// The directory drive C stands for (the same all the process long).
const std::string& DriveCPath();

void StartKitSession(Bar bar);

// The two rows of the status bar as video memory holds them (characters and
// attributes), to see whether anything wrote over them.
std::string StatusBarCells();

}  // namespace fuzz
