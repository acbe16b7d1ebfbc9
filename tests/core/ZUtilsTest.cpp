/*
 * Checks the compressing and decompressing filters, the streams built on them and the gzip
 * unpacker, partly against zlib itself. Helpers make input that shrinks a lot or not at all, pack
 * it in blocks and unpack it, so most tests are a round trip plus a claim about size, mapped
 * memory or the error thrown. The deflater switches to storing once its data does not shrink, and
 * several tests put random bytes before text to steer that switch. The gzip tests work on real
 * files and check that a failed unpacking leaves the old target as it was.
 */
#include <torvane/File.h>
#include <torvane/FilteredStream.h>
#include <torvane/MappedAllocator.h>
#include <torvane/MemoryStreams.h>
#include <torvane/ZUtils.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::TempDirectory;

// The fixed seed gives the same bytes in each run, so packed sizes and the moment of the switch to
// storing don't vary. Bytes like these have no repetition that zlib could use.
std::string randomBytes(size_t size) {
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// One line repeated and then cut to the exact size, so the last copy may be incomplete. It shrinks
// to a small fraction.
std::string repetitiveText(size_t size) {
    std::string text;
    while (text.size() < size)
        text += "$Supports ZPipe0 TTHL TTHF MiniSlots XmlBZList ADCGet|";
    text.resize(size);
    return text;
}

std::string inflateAll(const std::string& packed, UnZFilter::Checksum checksum = UnZFilter::Checksum::Compared) {
    std::string plain;
    StringOutputStream sink(plain);
    // The false leaves the sink with the caller, where it lives on the stack. The tests that hand
    // over a stream made with new pass true instead.
    FilteredOutputStream<UnZFilter, false> inflater(&sink, checksum);
    inflater.write(packed.data(), packed.size());
    // The flush is where a stream that stopped too early is noticed. Without it a cut stream would
    // come back as a shorter text and no error.
    inflater.flush(false);
    return plain;
}

// The block must not be 0, or the offset would never move. Empty input skips the loop, and the
// flush alone then writes a valid empty stream.
std::string deflateInBlocks(const std::string& input, size_t block) {
    std::string packed;
    StringOutputStream sink(packed);
    FilteredOutputStream<ZFilter, false> deflater(&sink);
    for (size_t offset = 0; offset < input.size(); offset += block)
        deflater.write(input.data() + offset, std::min(block, input.size() - offset));
    deflater.flush(false);
    return packed;
}

TEST(ZUtilsTest, DeflateInflateRoundTrips) {
    for (const std::string& input :
         {std::string(), std::string("x"), repetitiveText(500 * 1024), randomBytes(300 * 1024)}) {
        // Blocks of 10000 don't divide the sizes evenly: 500 KiB is 512000 bytes, which makes 51
        // full blocks and one of 2000.
        const std::string packed = deflateInBlocks(input, 10000);
        EXPECT_EQ(inflateAll(packed), input) << "input of " << input.size() << " bytes";
    }
}

TEST(ZUtilsTest, StoringIsPermanentOnceDataDidNotShrink) {
    // Text that would shrink to almost nothing, after data that did not shrink at all:
    // once switched, the text is stored as it is.
    const std::string input = randomBytes(512 * 1024) + repetitiveText(1024 * 1024);
    const std::string packed = deflateInBlocks(input, 16 * 1024);
    // The random part accounts for about 512 KiB. More than 1 MiB in total is possible only if
    // most of the text was stored and not compressed.
    EXPECT_GT(packed.size(), 1024u * 1024);
    EXPECT_EQ(inflateAll(packed), input);
}

// zlib's own one-shot inflate, which checks the stream's checksum too.
std::string uncompressed(const std::string& packed, size_t size) {
    // One byte more than expected, so that a stream that unpacks to too much shows up as a
    // different length. It also keeps the buffer from being empty.
    std::string plain(size + 1, '\0');
    uLongf length = plain.size();
    const int result = uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                                  reinterpret_cast<const Bytef*>(packed.data()), packed.size());
    EXPECT_EQ(result, Z_OK);
    plain.resize(length);
    return plain;
}

// Read as an upload reads it, in pieces as small as the switch allows: the flush before the switch
// spreads over many reads, and the stored part and its checksum still make one valid stream.
TEST(ZUtilsTest, SwitchedStreamReadInSmallPiecesIsOneValidStream) {
    const std::vector<std::string> inputs = {randomBytes(300 * 1024),
                                             randomBytes(512 * 1024) + repetitiveText(256 * 1024)};
    for (const size_t room : {17u, 100u, 4096u, 65536u}) {
        for (const std::string& input : inputs) {
            MemoryInputStream source(input);
            FilteredInputStream<ZFilter, false> deflater(&source);
            std::string packed;
            std::vector<char> piece(room);
            size_t taken = 0;
            for (;;) {
                size_t length = room;
                // The length goes in as the room and comes back as the bytes taken from the
                // source; the result is the bytes produced. A read can produce output without
                // taking input, so the loop ends on zero output and not on zero input.
                const size_t produced = deflater.read(piece.data(), length);
                taken += length;
                if (produced == 0)
                    break;
                ASSERT_LE(produced, room);
                packed.append(piece.data(), produced);
            }
            EXPECT_EQ(taken, input.size()) << room;
            // For the second input this shows that the text was stored too: 768 KiB is 786432
            // bytes, so more than 747110 must come out, while compressed text would leave little
            // more than the 512 KiB of random data.
            EXPECT_GT(packed.size(), input.size() * 95 / 100) << "stored after the switch, room " << room;
            EXPECT_EQ(uncompressed(packed, input.size()), input) << "room " << room;
            EXPECT_EQ(inflateAll(packed), input) << "room " << room;
        }
    }
}

// zlib with its own heap allocation, at the level the filter uses by default.
std::string deflateOnTheHeap(const std::string& input) {
    // The braces zero the allocation hooks, and zlib then falls back to its default allocator.
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
    // deflateBound gives enough room to finish in a single call, so anything but Z_STREAM_END
    // below is a failure.
    std::string packed(deflateBound(&stream, input.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // avail_out is the room left unused; what remains is the length of the stream.
    packed.resize(packed.size() - stream.avail_out);
    deflateEnd(&stream);
    return packed;
}

TEST(ZUtilsTest, MappedDeflaterWritesWhatTheHeapOneWrites) {
    // The random stretch is small and comes after much text, so the filter keeps compressing. A
    // switch to storing would make its bytes differ from those of plain zlib. The result must not
    // depend on the block size either.
    const std::string input = repetitiveText(700 * 1024) + randomBytes(20 * 1024) + repetitiveText(300 * 1024);
    for (const size_t block : {1000u, 16u * 1024, 1024u * 1024})
        EXPECT_EQ(deflateInBlocks(input, block), deflateOnTheHeap(input)) << "blocks of " << block;
}

// Reads the filtered stream in 16 KiB pieces until it has taken at least the given input.
size_t readAtLeast(InputStream& stream, size_t input) {
    std::vector<char> piece(16 * 1024);
    size_t taken = 0;
    while (taken < input) {
        // read overwrites the length with what it took, so it is set again for each call. The
        // output itself is thrown away.
        size_t length = piece.size();
        if (stream.read(piece.data(), length) == 0)
            break;
        taken += length;
    }
    return taken;
}

TEST(ZUtilsTest, NothingStaysMappedOnceTheDeflaterIsLetGoOrTheFilterDestroyed) {
    // Later counts are compared with this one instead of with zero, as other mappings may exist
    // already.
    const size_t before = MappedAllocator::liveMappings();
    // The ratio test runs on what the deflater gave out, which lags its input by the block it
    // gathers, so random data switches only after several hundred KiB.
    const std::string random = randomBytes(4 * 1024 * 1024);
    const std::string text = repetitiveText(1024 * 1024);
    {
        MemoryInputStream source(random);
        FilteredInputStream<ZFilter, false> deflater(&source);
        EXPECT_GT(MappedAllocator::liveMappings(), before) << "the deflater's tables are mapped";
        const size_t first = readAtLeast(deflater, 2 * 1024 * 1024);
        // The filter is still alive here, so it must have let go of the deflater at the switch and
        // not in its destructor.
        EXPECT_EQ(MappedAllocator::liveMappings(), before) << "switched to stored blocks";
        // Less than random.size() is left to read, so the second call runs to the end of the
        // stream and the two counts must add up to the whole input.
        EXPECT_EQ(first + readAtLeast(deflater, random.size()), random.size());
    }
    {
        // Destroyed in the middle of compressing.
        MemoryInputStream source(text);
        FilteredInputStream<ZFilter, false> deflater(&source);
        // A quarter of the text is taken, which leaves the filter in the middle of the stream when
        // the block ends. The last check then shows that its destructor frees the mapping.
        readAtLeast(deflater, 256 * 1024);
        EXPECT_GT(MappedAllocator::liveMappings(), before) << "still compressing";
    }
    EXPECT_EQ(MappedAllocator::liveMappings(), before);
}

TEST(ZUtilsTest, NoSwitchWithinTheFirst64KiB) {
    // The same text after a short random prefix is still compressed: the test has not run yet.
    const std::string input = randomBytes(32 * 1024) + repetitiveText(1024 * 1024);
    const std::string packed = deflateInBlocks(input, 16 * 1024);
    // The limit leaves 32 KiB for the random prefix and 64 KiB for 1 MiB of text. Stored text
    // would exceed it more than tenfold.
    EXPECT_LT(packed.size(), 32u * 1024 + 64 * 1024);
    EXPECT_EQ(inflateAll(packed), input);
}

TEST(ZUtilsTest, CompressibleTextKeepsCompressing) {
    const std::string input = repetitiveText(1024 * 1024);
    const std::string packed = deflateInBlocks(input, 16 * 1024);
    // A twentieth of 1 MiB is 52428 bytes.
    EXPECT_LT(packed.size(), input.size() / 20);
    EXPECT_EQ(inflateAll(packed), input);
}

TEST(ZUtilsTest, FilterEdgeCalls) {
    ZFilter deflater;
    UnZFilter inflater;
    char out[64];
    size_t inLength = 3;
    size_t outLength = 0;
    // Without room for output both filters return false and leave the two lengths as they were.
    EXPECT_FALSE(deflater("abc", inLength, out, outLength));
    EXPECT_FALSE(inflater("abc", inLength, out, outLength));
    EXPECT_EQ(inLength, 3u);
    EXPECT_EQ(outLength, 0u);

    // Asking for more with no input once the stream is over only ends it.
    const std::string packed = deflateInBlocks("abc", 10);
    UnZFilter finished;
    inLength = packed.size();
    outLength = sizeof(out);
    // False means that the stream is over. The last output can come with it, so a caller has to
    // use outLength before it stops.
    EXPECT_FALSE(finished(packed.data(), inLength, out, outLength));
    EXPECT_EQ(std::string(out, outLength), "abc");
    inLength = 0;
    outLength = sizeof(out);
    // A null pointer is fine as long as the length is 0.
    EXPECT_FALSE(finished(nullptr, inLength, out, outLength));
}

// A stream that a peer keeps open: flushed to a byte boundary, not finished.
std::string deflateFlushed(const std::string& input) {
    z_stream stream{};
    deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    // deflateBound reckons with a finished stream, so some room is added for the marker that a
    // sync flush writes.
    std::string packed(deflateBound(&stream, input.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    deflate(&stream, Z_SYNC_FLUSH);
    packed.resize(packed.size() - stream.avail_out);
    // Frees an unfinished stream, for which zlib returns Z_DATA_ERROR. The result is ignored
    // because that is expected here.
    deflateEnd(&stream);
    return packed;
}

TEST(ZUtilsTest, InflaterAskedWithEmptyInputHandsOutWhatItHolds) {
    const std::string packed = deflateFlushed("abc");
    UnZFilter inflater;
    char out[64];
    size_t inLength = packed.size();
    size_t outLength = sizeof(out);
    // True means that the stream may go on, although the whole text is out already.
    EXPECT_TRUE(inflater(packed.data(), inLength, out, outLength));
    EXPECT_EQ(std::string(out, outLength), "abc");

    // Nothing is held back now: no output, no error, and the stream goes on.
    inLength = 0;
    outLength = sizeof(out);
    // zlib answers a call that can't make progress with Z_BUF_ERROR. That isn't fatal, so the
    // filter must not report it as damage.
    EXPECT_TRUE(inflater(packed.data() + packed.size(), inLength, out, outLength));
    EXPECT_EQ(outLength, 0u);
}

TEST(ZUtilsTest, InflateRejectsDamagedInputAndTrailingBytes) {
    std::string plain;
    StringOutputStream sink(plain);
    FilteredOutputStream<UnZFilter, false> inflater(&sink);
    try {
        // The first two bytes are no valid zlib header, so the write itself throws and no flush is
        // needed.
        inflater.write("definitely not zlib", 19);
        FAIL() << "damaged input was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error during decompression");
    }

    // The surplus follows the end of a valid stream within the same write, so it is noticed in
    // that call.
    const std::string packed = deflateInBlocks("payload", 100) + "extra";
    std::string plain2;
    StringOutputStream sink2(plain2);
    FilteredOutputStream<UnZFilter, false> inflater2(&sink2);
    try {
        inflater2.write(packed.data(), packed.size());
        FAIL() << "trailing bytes were accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Garbage data after end of stream");
    }
    // What was unpacked before the surplus was noticed has reached the sink even though write
    // threw.
    EXPECT_EQ(plain2, "payload");
}

TEST(ZUtilsTest, TruncatedStreamFailsOnFlush) {
    const std::string packed = deflateInBlocks(repetitiveText(200 * 1024), 10000);
    // The header alone, half the data, everything but the checksum, all but its last byte.
    for (const size_t kept : {size_t(2), packed.size() / 2, packed.size() - 4, packed.size() - 1}) {
        std::string plain;
        StringOutputStream sink(plain);
        FilteredOutputStream<UnZFilter, false> inflater(&sink);
        // A cut stream isn't damaged as far as it goes, so writing it must not throw. Only the
        // flush says that nothing more will come.
        inflater.write(packed.data(), kept);
        EXPECT_THROW(inflater.flush(false), Exception) << kept << " of " << packed.size() << " bytes";
    }
}

TEST(ZUtilsTest, ASkippedChecksumTakesADamagedOneButNotACutStream) {
    const std::string input = randomBytes(200 * 1024);
    std::string damaged = deflateInBlocks(input, 10000);
    // The stream ends with its checksum, so flipping a bit of the last byte leaves the data intact
    // and makes only the comparison fail.
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    EXPECT_THROW(inflateAll(damaged), Exception);
    EXPECT_EQ(inflateAll(damaged, UnZFilter::Checksum::Skipped), input);
    // Skipping the comparison doesn't make the checksum optional: its four bytes must still be
    // there for the stream to count as complete.
    EXPECT_THROW(inflateAll(damaged.substr(0, damaged.size() - 1), UnZFilter::Checksum::Skipped), Exception);
}

TEST(ZUtilsTest, TruncatedStreamFailsWhenTheSourceRunsOut) {
    const std::string packed = deflateInBlocks(repetitiveText(200 * 1024), 10000);
    // The same cut as seen by a reader: the source is empty before the stream has ended. The loop
    // stops at a read that gives nothing, so a stream that wrongly ended quietly would fail the
    // test and not hang it.
    FilteredInputStream<UnZFilter, true> inflating(new MemoryInputStream(packed.substr(0, packed.size() - 1)));
    char buffer[4096];
    EXPECT_THROW(
        for (;;) {
            size_t length = sizeof(buffer);
            if (inflating.read(buffer, length) == 0)
                break;
        },
        Exception);
}

TEST(ZUtilsTest, FilteredInputStreamCompressesOnRead) {
    const std::string input = repetitiveText(300 * 1024);
    FilteredInputStream<ZFilter, true> deflating(new MemoryInputStream(input));
    std::string packed;
    char buffer[4096];
    for (;;) {
        // Set anew in each round, because read replaces it with the bytes it took from the source.
        size_t length = sizeof(buffer);
        const size_t count = deflating.read(buffer, length);
        if (count == 0)
            break;
        packed.append(buffer, count);
    }
    EXPECT_EQ(inflateAll(packed), input);
}

class GZTest : public ::testing::Test {
protected:
    void gzipFixture(const std::string& name, const std::string& content) {
        dir.write(name, content);
        // The gzip program replaces the file with one named .gz, so the packed input does not come
        // from the code under test. The quotes protect spaces in the path, but a name must not
        // contain a single quote.
        ASSERT_EQ(std::system(("gzip -f '" + dir.file(name) + "'").c_str()), 0);
    }
    TempDirectory dir;
};

TEST_F(GZTest, UnpacksAGzipFile) {
    const std::string content = randomBytes(200 * 1024) + repetitiveText(100 * 1024);
    gzipFixture("db.mmdb", content);
    dir.write("target", "old");
    GZ::decompress(dir.file("db.mmdb.gz"), dir.file("target"));
    EXPECT_EQ(dir.read("target"), content);
    // A size of -1 means that there is no such file: the temporary file next to the target must be
    // gone after success as well as after a failure.
    EXPECT_EQ(File::getSize(dir.file("target.tmp")), -1);
}

TEST_F(GZTest, MissingSourceCreatesNoTarget) {
    try {
        GZ::decompress(dir.file("missing.gz"), dir.file("target"));
        FAIL() << "a missing source was unpacked";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error during decompression");
    }
    // No target existed before, so the failure must not have created one.
    EXPECT_EQ(File::getSize(dir.file("target")), -1);
}

TEST_F(GZTest, TruncatedSourceLeavesTheTargetAlone) {
    gzipFixture("db.mmdb", randomBytes(300 * 1024));
    const std::string packed = dir.read("db.mmdb.gz");
    // Two thirds of a packed random file still unpack to a lot of data before the cut is reached,
    // so output written straight to the target would have destroyed the old content by then.
    dir.write("cut.gz", packed.substr(0, packed.size() * 2 / 3));
    dir.write("target", "previous database");
    try {
        GZ::decompress(dir.file("cut.gz"), dir.file("target"));
        FAIL() << "a truncated file was unpacked as whole";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error during decompression");
    }
    EXPECT_EQ(dir.read("target"), "previous database");
    EXPECT_EQ(File::getSize(dir.file("target.tmp")), -1);
}

TEST_F(GZTest, InputWithoutTheGzipMagicIsRefused) {
    // No bytes at all, the first byte of the magic alone, and plain text. zlib's gzread passes
    // input without the magic through unchanged, so such a file has to be refused explicitly.
    for (const std::string& content : {std::string(), std::string("\x1f"), std::string("never packed at all")}) {
        dir.write("plain", content);
        dir.write("target", "previous database");
        try {
            GZ::decompress(dir.file("plain"), dir.file("target"));
            FAIL() << "input without the gzip magic was unpacked: \"" << content << "\"";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Error during decompression");
        }
        EXPECT_EQ(dir.read("target"), "previous database");
        EXPECT_EQ(File::getSize(dir.file("target.tmp")), -1);
    }
}

TEST_F(GZTest, MoreThanTheLimitIsRefusedAndTheLimitItselfUnpacks) {
    // A few hundred bytes that unpack to 4 MiB: the shape of a gzip bomb.
    const std::string content(4 * 1024 * 1024, 'z');
    gzipFixture("bomb", content);
    dir.write("target", "previous");
    try {
        // The limit counts unpacked bytes and is inclusive: 4194303 refuses this content of
        // 4194304 bytes, and the call below with the exact size accepts it.
        GZ::decompress(dir.file("bomb.gz"), dir.file("target"), content.size() - 1);
        FAIL() << "the limit was passed";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error during decompression");
    }
    EXPECT_EQ(dir.read("target"), "previous");
    EXPECT_EQ(File::getSize(dir.file("target.tmp")), -1);

    GZ::decompress(dir.file("bomb.gz"), dir.file("target"), content.size());
    EXPECT_EQ(dir.read("target"), content);
}

TEST_F(GZTest, UnwritableTargetIsAFileError) {
    gzipFixture("db.mmdb", "content");
    // A target that can't be created is told apart from bad input by the exception type, so a
    // caller can tell which side failed.
    EXPECT_THROW(GZ::decompress(dir.file("db.mmdb.gz"), dir.file("no/such/dir/target")), FileException);
}

} // namespace
} // namespace vesk
