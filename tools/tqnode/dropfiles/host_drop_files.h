// The drop files other BBSes write for a door: which format a file is (by
// --format, by its name without regard to case, by its content), reading it
// into a call (host_call.h), and after the door the file as its host should
// find it: DOOR.SYS with the changed lines written back, every other format
// untouched.
#pragma once

#include <optional>
#include <string>

#include "tools/tqnode/dropfiles/drop_file_text.h"
#include "tools/tqnode/dropfiles/host_call.h"
#include "tools/tqnode/dropfiles/line_rules.h"

namespace tqnode {

// door32, doorsys, dorinfo, chain.
bool ParseDropFileFormat(const std::string& text, DropFileFormat& format);
// "DOOR32.SYS", "DOOR.SYS", "DORINFOx.DEF", "CHAIN.TXT".
const char* FormatName(DropFileFormat format);

// The format a file's name says (door.sys, DORINFO3.DEF...), if it says one.
std::optional<DropFileFormat> FormatByName(const std::string& path);
// The format the content fits; nothing when it fits none or more than one.
std::optional<DropFileFormat> FormatByContent(const DropFileText& text);

// The file to read for a path given on the command line: the path itself
// when it exists, else a file in its directory whose name matches without
// regard to case. A directory is searched for the formats' names (only
// `format`'s when given): DOOR32.SYS first, then DOOR.SYS, DORINFOx.DEF
// (the node's when `node` is given, else the only one there) and CHAIN.TXT.
std::optional<std::string> FindHostDropFile(const std::string& given, std::optional<DropFileFormat> format, int node,
                                            std::string& error);

struct HostDropFile {
    std::string path;
    DropFileText text;
    HostCall call;
};

// Reads the file at `path` in the format `format` (else by its name, else
// by its content). The node: what the file says; else for DORINFOx.DEF
// what its name says; else `node` (--node, 0 when not given). A --node
// that contradicts what the file's lines say is refused; one given for a
// DORINFOx.DEF wins over its name (hosts that write DORINFO1.DEF on every
// node). Nothing, with the reason, when it cannot be read or does not read.
std::optional<HostDropFile> ReadHostDropFile(const std::string& path, std::optional<DropFileFormat> format, int node,
                                             const ReadSettings& settings, std::string& error);

// What the host should find in its file after the door: DOOR.SYS gets the
// time left and the sysop's availability written back; the others nothing.
// Nothing when the file stays as it is.
std::optional<std::string> WrittenBack(const HostDropFile& file, const DoorInfo& before, const DoorInfo& after);

}  // namespace tqnode
