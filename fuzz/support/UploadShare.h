#ifndef TORVANE_FUZZ_UPLOADSHARE_H
#define TORVANE_FUZZ_UPLOADSHARE_H

#include <torvane/HintedUser.h>

#include <set>
#include <string>

namespace vesk::fuzz {

// A small share of real files in the default profile ("/Share/a.bin" of 3,000 bytes, "/Share/x.nfo"
// and "/Share/dir/b.bin") and a peer online on a hub beside it, made once per process with the hub
// managers, for the targets of the upload side.
struct UploadShare {
    std::set<std::string> realPaths;
    HintedUser peer;
};

const UploadShare& uploadShare();

} // namespace vesk::fuzz

#endif
