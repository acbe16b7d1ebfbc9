/*
 * Checks that a Tiger tree computed while data streams through a filter has the same root as one
 * computed from the data directly. Bytes written to a CalcOutputStream update its filter's tree
 * and go on to the stream below; after flush the test finalizes the tree and reads its root. The
 * number given to TreeFilter is also given to the directly built trees, so both sides are set up
 * alike.
 */
#include <torvane/CalcOutputStream.h>
#include <torvane/FilteredStream.h>
#include <torvane/File.h>
#include <torvane/FileReader.h>
#include <torvane/MemoryStreams.h>
#include <torvane/TTFilter.h>
#include <torvane/ZUtils.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

namespace vesk {
namespace {

using test::TempDirectory;
using TreeFilter = TTFilter<1024 * 1024 * 1024>;

TEST(TigerTreeStreamsTest, EmptyWriteGivesTheEmptyTree) {
    std::string sink;
    StringOutputStream out(sink);
    CalcOutputStream<TreeFilter, false> calc(&out);
    calc.flush(false);
    calc.getFilter().getTree().finalize();
    EXPECT_EQ(calc.getFilter().getTree().getRoot().toBase32(), "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
}

// An inflater hands on nothing until it has more than the stream header, so the tree below it
// sees empty writes before the first byte.
TEST(TigerTreeStreamsTest, InflatedStreamHashesLikeItsContent) {
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    // packedSize goes in as the buffer's upper bound and comes back as the real length, which the
    // resize below then applies.
    uLongf packedSize = compressBound(content.size());
    std::string packed(packedSize, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                       reinterpret_cast<const Bytef*>(content.data()), content.size()),
              Z_OK);
    packed.resize(packedSize);

    std::string sink;
    auto* calc = new CalcOutputStream<TreeFilter, true>(new StringOutputStream(sink));
    FilteredOutputStream<UnZFilter, true> inflating(calc);
    // Two bytes are just the zlib header, so this write yields no content yet.
    inflating.write(packed.data(), 2);
    inflating.write(packed.data() + 2, packed.size() - 2);
    inflating.flush(false);
    calc->getFilter().getTree().finalize();

    TigerTree direct(1024 * 1024 * 1024);
    direct.update(content.data(), content.size());
    direct.finalize();
    EXPECT_EQ(sink, content);
    EXPECT_EQ(calc->getFilter().getTree().getRoot(), direct.getRoot());
}

// The tree computed while a file is written equals the tree the hasher's read path computes.
TEST(TigerTreeStreamsTest, WritingAndReadingPathsAgree) {
    TempDirectory dir;
    std::string content(3 * 1024 * 1024 + 12345, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);

    TigerTree written(1024 * 1024 * 1024);
    {
        // The inner block ends before the reading starts, so file and filter are gone by then; the
        // finalized tree is copied out because it belongs to the filter.
        File file(dir.file("shared.bin"), File::WRITE, File::CREATE | File::TRUNCATE);
        CalcOutputStream<TreeFilter, false> calc(&file);
        // 100000 is no multiple of the tree's 1024-byte leaves, so writes end inside leaves; the
        // last one carries 58073 bytes.
        for (size_t offset = 0; offset < content.size(); offset += 100000)
            calc.write(content.data() + offset, std::min<size_t>(100000, content.size() - offset));
        calc.flush(false);
        calc.getFilter().getTree().finalize();
        written = calc.getFilter().getTree();
    }

    TigerTree read(1024 * 1024 * 1024);
    FileReader reader(0);
    reader.read(dir.file("shared.bin"), [&](const void* data, size_t size) {
        read.update(data, size);
        return true;
    });
    read.finalize();

    EXPECT_EQ(written.getRoot(), read.getRoot());
    EXPECT_TRUE(dir.read("shared.bin") == content);
}

} // namespace
} // namespace vesk
