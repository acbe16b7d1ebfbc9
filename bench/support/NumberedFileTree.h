#ifndef TORVANE_BENCH_NUMBEREDFILETREE_H
#define TORVANE_BENCH_NUMBEREDFILETREE_H

#include "support/TempDirectory.h"

#include <cstddef>
#include <string>

// The tree of numbered files that the hub search benchmarks share through real peers.
namespace vesk::bench {

constexpr size_t numberedFileCount = 10000;
constexpr size_t numberedFilesPerDirectory = 100;

// "file00042": the stem of exactly one shared file, so that a search for it finds one result.
inline std::string numberedFileStem(size_t index) {
    std::string digits = std::to_string(index);
    if (digits.size() < 5)
        digits.insert(0, 5 - digits.size(), '0');
    return "file" + digits;
}

// "d0/file00042.bin", below the tree's root.
inline std::string numberedFilePath(size_t index) {
    return "d" + std::to_string(index / numberedFilesPerDirectory) + "/" + numberedFileStem(index) + ".bin";
}

// The tree under "shared/" of the directory: 1 to 4 KiB per file and different for each, so that
// no two files share a TTH.
inline void writeNumberedFileTree(const test::TempDirectory& files) {
    for (size_t i = 0; i < numberedFileCount; ++i) {
        std::string content(1024 + i % 3072, static_cast<char>('a' + i % 26));
        content.replace(0, numberedFileStem(i).size(), numberedFileStem(i));
        files.write("shared/" + numberedFilePath(i), content);
    }
}

} // namespace vesk::bench

#endif
