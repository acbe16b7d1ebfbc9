// Unpacking of gzip files on hostile files: only a gzip file that is whole may replace the target,
// and nothing of a refused one is left behind.
#include "support/FuzzEnvironment.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/ZUtils.h>

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using vesk::File;
using vesk::fuzz::FuzzEnvironment;

// Packs in a single deflate call, with no loop for more output, so the output buffer has to be
// large enough from the start.
std::string gzip(const std::string& plain) {
    z_stream stream{};
    // 16 above the window bits asks for the gzip wrapper.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the stream can need with these settings, so Z_FINISH
    // reaches Z_STREAM_END in one call.
    std::string packed(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&packed[0]);
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    FuzzEnvironment::require(result == Z_STREAM_END, "the test data is packed");
    // The bound is usually larger than the result; without the trim, zero bytes would follow the
    // gzip trailer.
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    return packed;
}

// The unpacked bytes, or nothing when the file was refused.
bool unpack(const std::string& packed, std::string& unpacked) {
    const auto& directory = FuzzEnvironment::get().directory();
    const std::string source = directory.file("source.gz");
    const std::string target = directory.file("unpacked");
    // Each call uses the same two paths. A target left by an earlier accepted file would otherwise
    // fail the check that a refused file leaves none.
    File::deleteFile(target);
    directory.write("source.gz", packed);

    bool accepted = true;
    try {
        vesk::GZ::decompress(source, target);
        unpacked = directory.read("unpacked");
    } catch (const vesk::Exception&) {
        accepted = false;
        FuzzEnvironment::require(File::getSize(target) == -1, "a refused file leaves no target");
    }
    // Checked after success and refusal alike.
    FuzzEnvironment::require(File::getSize(target + ".tmp") == -1, "no temporary file is left behind");
    return accepted;
}

// Both sides are plain char, so 0x8b matches even where char is signed.
bool hasGzipMagic(const std::string& bytes) {
    return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string unpacked;
    if (unpack(bytes, unpacked))
        FuzzEnvironment::require(hasGzipMagic(bytes), "only a gzip file is unpacked");

    const std::string packed = gzip(bytes);
    FuzzEnvironment::require(unpack(packed, unpacked) && unpacked == bytes, "a whole gzip file unpacks to its bytes");
    // The remainder is at most packed.size() - 1, so at least the last byte is missing: 20 packed
    // bytes keep 0 to 19. Hashing the input makes the same input cut at the same place on every
    // run.
    const std::string cut = packed.substr(0, std::hash<std::string>()(bytes) % packed.size());
    FuzzEnvironment::require(!unpack(cut, unpacked), "a cut gzip file is refused");
    return 0;
}
