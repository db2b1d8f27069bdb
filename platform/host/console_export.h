// The door's local screen and keyboard offered to the sysop on a Unix-domain
// socket (HOSTPC_CONSOLE=path), for `tqnode console`: a door that runs
// headless for its caller still has a sysop's console, as on a DOS machine.
//
// - The socket is made with mode 0600, and a console whose peer runs as
//   another user (root aside) is refused, so only the door's owner attaches.
// - Up to kMaxConsoles consoles at once. Each gets the whole screen on
//   arrival and then, while the screen changes, the whole screen again at
//   most every 20 ms (console_link.h).
// - At most one console types: the first that sends a key when nobody types
//   becomes the typist, until it detaches or sends nothing for a minute. Its
//   keys go into the PC keyboard's buffer as the local keyboard's do.
// - The door never waits for a console: every socket is non-blocking and a
//   console holds at most one screen message in the door (plus what the
//   kernel's socket buffer, made small, takes); one that reads slowly gets
//   fewer screens, each of them whole. A console that sends what is no
//   message of the protocol is dropped.
#pragma once

#include <string>

namespace hostpc {

constexpr int kMaxConsoles = 8;

// Offers the console at `path`. A stale socket left there by a door that
// died is replaced; a live one (another door answers on it), or a path that
// is no socket, is left alone. False with the reason in `problem`.
bool StartConsoleExport(const std::string& path, std::string& problem);
// The last screen to every console (as far as its socket takes it without
// waiting), every console closed and the socket removed. Idempotent.
void FinishConsoleExport();
// The door beeped: every console is told.
void ConsoleExportBell();
// How many consoles are attached.
int ConsoleExportClients();

}  // namespace hostpc
