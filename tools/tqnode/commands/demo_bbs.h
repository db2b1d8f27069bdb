// `tqnode init`: a demo BBS in a directory, of the records
// dropfiles/default_records.h makes.
#pragma once

#include <string>

namespace tqnode {

struct InitOptions {
    int node = 1;                // the node the two files are for
    std::string driveRoot = "/";  // the Linux directory C:\ stands for
    bool force = false;          // write over the node's files when they are there
    std::string serveSettings;   // serve.conf for a BBS that has none
};

// The demo BBS's welcome.txt: what a sysop's welcome looks like.
extern const char* const kDemoWelcome;

// Writes CONFIG.<node> and TQDOOR.<node> into dir and fills `howToRun` with
// the settings the door needs and the command that serves the BBS. The
// directory is made when missing, but not its parents; files of the node
// already there are kept unless `force`. The sysop's own files, serve.conf
// and welcome.txt, are written when missing and never written over.
// False with a message in `error` when it cannot or must not.
bool InitDemoBbs(const std::string& dir, const InitOptions& options, std::string& howToRun, std::string& error);

}  // namespace tqnode
