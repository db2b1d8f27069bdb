/*
 * Takes a path from the command line to a parsed call, and after the door works out what goes back
 * into the host's file. FindHostDropFile settles which file is meant; ReadHostDropFile then loads
 * it, picks the format, hands the text to that format's reader and settles the node number.
 * WrittenBack needs the HostDropFile from that read, because it compares the new text with the
 * content the file had then. Nothing is kept between calls, and a failed search or read comes back
 * as an empty optional with the reason in `error`.
 */
#include "tools/tqnode/dropfiles/host_drop_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/dropfiles/chain_txt.h"
#include "tools/tqnode/dropfiles/door32_sys.h"
#include "tools/tqnode/dropfiles/door_sys.h"
#include "tools/tqnode/dropfiles/dorinfo_def.h"

namespace tqnode {
namespace {

// Far more than any drop file: something else was named.
constexpr size_t kLargestDropFile = 64 * 1024;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// name with bytes above 127 gives where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The regular files of a directory whose names, in lower case, `wanted`
// takes, in the directory's order.
std::vector<std::string> FilesIn(const std::string& dir, const std::function<bool(const std::string&)>& wanted) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, so the caller reports it as holding
    // no such file.
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        if (!wanted(Lower(e->d_name))) continue;
        // For the root the prefix is dropped, so the path becomes /door.sys and not //door.sys.
        // The name keeps the case it has on disk; only the comparison uses lower case.
        std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts, while a directory named
        // door.sys does not.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
    }
    closedir(d);
    return found;
}

// Expects a name already in lower case. Node 0 means no particular node: a numbered DORINFO name
// or the plain dorinfo.def then fits, while a given node accepts just the name DorinfoName makes
// for it.
bool IsName(const std::string& lowerName, DropFileFormat format, int node) {
    switch (format) {
    case DropFileFormat::Door32Sys:
        return lowerName == "door32.sys";
    case DropFileFormat::DoorSys:
        return lowerName == "door.sys";
    case DropFileFormat::DorinfoDef:
        if (node) return lowerName == Lower(DorinfoName(node));
        return DorinfoNode(lowerName) != 0 || lowerName == "dorinfo.def";
    case DropFileFormat::ChainTxt:
        return lowerName == "chain.txt";
    }
    return false;
}

}  // namespace

// On false `format` keeps the value it had.
bool ParseDropFileFormat(const std::string& text, DropFileFormat& format) {
    std::string t = Lower(text);
    if (t == "door32" || t == "door32.sys") format = DropFileFormat::Door32Sys;
    else if (t == "doorsys" || t == "door.sys") format = DropFileFormat::DoorSys;
    else if (t == "dorinfo" || t == "dorinfo.def") format = DropFileFormat::DorinfoDef;
    else if (t == "chain" || t == "chain.txt") format = DropFileFormat::ChainTxt;
    else return false;
    return true;
}

const char* FormatName(DropFileFormat format) {
    switch (format) {
    case DropFileFormat::Door32Sys:
        return "DOOR32.SYS";
    case DropFileFormat::DoorSys:
        return "DOOR.SYS";
    case DropFileFormat::DorinfoDef:
        return "DORINFOx.DEF";
    case DropFileFormat::ChainTxt:
        return "CHAIN.TXT";
    }
    return "?";
}

// Passes node 0, so the number in a DORINFO name does not matter here; it is looked at later, when
// the node is settled.
std::optional<DropFileFormat> FormatByName(const std::string& path) {
    std::string name = Lower(BaseName(path));
    for (DropFileFormat f : {DropFileFormat::Door32Sys, DropFileFormat::DoorSys, DropFileFormat::DorinfoDef,
                             DropFileFormat::ChainTxt})
        if (IsName(name, f, 0)) return f;
    return std::nullopt;
}

// Runs all four tests instead of stopping at the first that fits, since a second fit makes the
// answer ambiguous.
std::optional<DropFileFormat> FormatByContent(const DropFileText& text) {
    std::optional<DropFileFormat> found;
    int fits = 0;
    const std::pair<DropFileFormat, bool> tries[] = {
        {DropFileFormat::Door32Sys, LooksLikeDoor32Sys(text)},
        {DropFileFormat::DoorSys, LooksLikeDoorSys(text)},
        {DropFileFormat::DorinfoDef, LooksLikeDorinfoDef(text)},
        {DropFileFormat::ChainTxt, LooksLikeChainTxt(text)},
    };
    for (const auto& [format, looks] : tries)
        if (looks) {
            found = format;
            ++fits;
        }
    // `found` holds the last format that fitted, which means something only when exactly one did.
    if (fits != 1) return std::nullopt;
    return found;
}

std::optional<std::string> FindHostDropFile(const std::string& given, std::optional<DropFileFormat> format, int node,
                                            std::string& error) {
    struct stat st {};
    // An existing regular file is taken as given: neither `format` nor `node` is checked against
    // its name.
    if (stat(given.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return given;
    if (stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The order of this list is the precedence: with both DOOR32.SYS and CHAIN.TXT present and
        // no format asked for, DOOR32.SYS is read.
        for (DropFileFormat f : {DropFileFormat::Door32Sys, DropFileFormat::DoorSys, DropFileFormat::DorinfoDef,
                                 DropFileFormat::ChainTxt}) {
            if (format && *format != f) continue;
            std::vector<std::string> found =
                FilesIn(given, [f, node](const std::string& lowerName) { return IsName(lowerName, f, node); });
            if (found.size() == 1) return found[0];
            // Several matches end the search, even if a later format has a single file. It happens
            // with names differing in case (DOOR.SYS beside door.sys) or with DORINFO files of
            // several nodes when no node was given.
            if (found.size() > 1) {
                error = std::to_string(found.size()) + " " + FormatName(f) + " files in " + given + ": name one" +
                        (f == DropFileFormat::DorinfoDef ? ", or the node with --node" : "");
                return std::nullopt;
            }
        }
        error = std::string("no ") + (format ? FormatName(*format) : "drop file (DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, CHAIN.TXT)") +
                " in " + given;
        return std::nullopt;
    }
    // The name as a DOS host writes it (DOOR.SYS for door.sys): matched
    // without regard to case in its directory.
    std::string wanted = Lower(BaseName(given));
    std::vector<std::string> found =
        FilesIn(DirectoryOf(given), [&wanted](const std::string& lowerName) { return lowerName == wanted; });
    // Of several names differing only in case, the first in directory order is taken.
    if (!found.empty()) return found[0];
    error = "no drop file at " + given;
    return std::nullopt;
}

std::optional<HostDropFile> ReadHostDropFile(const std::string& path, std::optional<DropFileFormat> format, int node,
                                             const ReadSettings& settings, std::string& error) {
    std::string content;
    if (!ReadWholeFile(path, content)) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (content.size() > kLargestDropFile) {
        error = path + " is " + std::to_string(content.size()) + " bytes long: no drop file is";
        return std::nullopt;
    }
    HostDropFile file{path, DropFileText(content, Lower(BaseName(path))), {}};
    // An explicit format wins, then the name, and the content is tried last. A file named door.sys
    // therefore goes to the DOOR.SYS reader whatever its lines look like.
    if (!format) format = FormatByName(path);
    if (!format) format = FormatByContent(file.text);
    if (!format) {
        error = path + ": neither its name nor its lines tell which drop file it is; --format door32, doorsys, "
                       "dorinfo or chain says";
        return std::nullopt;
    }
    std::optional<HostCall> call;
    switch (*format) {
    case DropFileFormat::Door32Sys:
        call = ReadDoor32Sys(file.text, settings, error);
        break;
    case DropFileFormat::DoorSys:
        call = ReadDoorSys(file.text, settings, error);
        break;
    case DropFileFormat::DorinfoDef:
        call = ReadDorinfoDef(file.text, settings, error);
        break;
    case DropFileFormat::ChainTxt:
        call = ReadChainTxt(file.text, settings, error);
        break;
    }
    // The reader has already put its reason in `error`.
    if (!call) return std::nullopt;
    // A node told by the file's own lines can only be confirmed by --node: a file for node 3 read
    // with --node 5 is refused, and with no --node (0) it stays 3.
    if (call->node) {
        if (node && node != call->node) {
            error = file.text.FileName() + " is for node " + std::to_string(call->node) + ", and --node says " +
                    std::to_string(node);
            return std::nullopt;
        }
    } else {
        // For DORINFO3.DEF, --node 7 gives 7 and no --node gives the 3 of its name. The other
        // formats have no such fallback, so they end at 0 and are refused below.
        call->node = node ? node : *format == DropFileFormat::DorinfoDef ? DorinfoNode(path) : 0;
        if (!call->node) {
            error = file.text.FileName() + " does not tell the node (" + FormatName(*format) +
                    (*format == DropFileFormat::DorinfoDef ? " tells it by the x of its name" : " never does") +
                    "): --node N says it";
            return std::nullopt;
        }
    }
    file.call = std::move(*call);
    return file;
}

std::optional<std::string> WrittenBack(const HostDropFile& file, const DoorInfo& before, const DoorInfo& after) {
    if (file.call.format != DropFileFormat::DoorSys) return std::nullopt;
    std::string back = DoorSysWrittenBack(file.text, file.call, before, after);
    // Unchanged text returns nothing, so the caller can tell that there is no need to write the
    // file.
    if (back == file.text.Content()) return std::nullopt;
    return back;
}

}  // namespace tqnode
