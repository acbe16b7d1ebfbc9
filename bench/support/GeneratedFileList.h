#ifndef TORVANE_BENCH_GENERATEDFILELIST_H
#define TORVANE_BENCH_GENERATEDFILELIST_H

#include <torvane/MerkleTree.h>

#include <cstdint>
#include <random>
#include <string>

// The entries of the file lists that the list benchmarks generate from a fixed seed.
namespace vesk::bench {

// Names of 25-30 bytes once decoded, some with "&amp;" or "é", already escaped for the XML.
inline std::string generatedFileName(std::mt19937& random, int index) {
    static const char* const words[] = {"music", "films", "linux", "books", "games", "photo", "anime", "retro"};
    static const char* const marks[] = {" &amp; ", " é ", " - ", " "};
    static const char* const extensions[] = {".mp3", ".flac", ".mkv", ".iso"};
    const std::string extension = extensions[random() % 4];
    std::string name = std::string(words[random() % 8]) + marks[random() % 4] + std::to_string(index);
    // "&amp;" is one byte once decoded, "é" two.
    const auto decodedLength = [&name, &extension] {
        const auto entity = name.find("&amp;");
        return name.size() + extension.size() - (entity == std::string::npos ? 0 : 4);
    };
    const size_t target = 25 + random() % 6;
    while (decodedLength() < target) {
        name += static_cast<char>('a' + random() % 26);
    }
    return name + extension;
}

inline std::string generatedTth(std::mt19937& random) {
    uint8_t bytes[TTHValue::BYTES];
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return TTHValue(bytes).toBase32();
}

// One File element of a generated name, TTH and size, with its end of line.
inline std::string generatedFileElement(std::mt19937& random, int index) {
    auto name = generatedFileName(random, index);
    const auto size = std::to_string(random() % 4000000000u);
    return "<File Name=\"" + name + "\" Size=\"" + size + "\" TTH=\"" + generatedTth(random) + "\"/>\n";
}

} // namespace vesk::bench

#endif
