// The SFV reader on hostile .sfv files found in shared directories.
#include "support/FuzzEnvironment.h"

#include <torvane/DirSFVReader.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& directory = vesk::fuzz::FuzzEnvironment::get().directory();
    directory.write("sfv/check.sfv", std::string(reinterpret_cast<const char*>(data), size));

    vesk::DirSFVReader reader(directory.file("sfv/"));
    reader.findCrc("file.bin");
    reader.findCrc("");
    return 0;
}
