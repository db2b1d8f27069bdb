#pragma once

// Runs a chat while chatActive is set; shows the closing message when not.
void SysopChat();
