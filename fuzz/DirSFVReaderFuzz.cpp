// The SFV reader on hostile .sfv files found in shared directories: whatever else a file holds,
// the well-formed lines after it are read back as they were written.
#include "support/FuzzEnvironment.h"

#include <torvane/DirSFVReader.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;

// A lower-case file name of five to sixty bytes that a line of an .sfv file can carry as it is.
std::string fileName(FuzzedDataProvider& input) {
    static const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123456789._-";
    std::string name = "f";
    for (const char c : input.ConsumeRandomLengthString(60))
        name += bytes[static_cast<unsigned char>(c) % bytes.size()];
    while (name.size() < 5)
        name += '_';
    return name.substr(0, 60);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& directory = FuzzEnvironment::get().directory();
    FuzzedDataProvider input(data, size);
    std::string file = input.ConsumeRandomLengthString(4096) + "\n";
    std::map<std::string, uint32_t> written;
    for (int entries = input.ConsumeIntegralInRange(0, 8); entries > 0; --entries) {
        const auto name = fileName(input);
        const auto crc = input.ConsumeIntegral<uint32_t>();
        char hex[9];
        std::snprintf(hex, sizeof(hex), "%08x", crc);
        file += name + " " + hex + (input.ConsumeBool() ? "\r\n" : "\n");
        written[name] = crc;
    }
    directory.write("sfv/check.sfv", file);

    const vesk::DirSFVReader reader(directory.file("sfv/"));
    for (const auto& [name, crc] : written)
        FuzzEnvironment::require(reader.findCrc(name) == crc, "a well-formed line is read as written");
    reader.findCrc("");
    return 0;
}
