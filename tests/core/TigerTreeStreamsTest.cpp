#include <torvane/CalcOutputStream.h>
#include <torvane/File.h>
#include <torvane/FileReader.h>
#include <torvane/MemoryStreams.h>
#include <torvane/TTFilter.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>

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

// The tree computed while a file is written equals the tree the hasher's read path computes.
TEST(TigerTreeStreamsTest, WritingAndReadingPathsAgree) {
    TempDirectory dir;
    std::string content(3 * 1024 * 1024 + 12345, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);

    TigerTree written(1024 * 1024 * 1024);
    {
        File file(dir.file("shared.bin"), File::WRITE, File::CREATE | File::TRUNCATE);
        CalcOutputStream<TreeFilter, false> calc(&file);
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
