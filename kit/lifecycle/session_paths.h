// Names of the session files of one node, built from the door state.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

// systemDir + "CONFIG." + node.
Text ConfigFilePath();
// nodeConfig.dropFileDir + "\TQDOOR." + node.
Text DropFilePath();
// nodeConfig.captureDir + "\TQCAP" + node + ".CAP".
Text CaptureFilePath();

// A path as the ASCIIZ text the DOS calls take.
struct AsciizPath {
    char chars[256];
    explicit AsciizPath(const Text& path) { path.CopyToAsciiz(chars, sizeof chars); }
};
