/*
 * Tests the bzip2 filters in both directions, against the command line tool and against each
 * other. Text is packed through an output stream and unpacked through either an input stream,
 * which pulls from a source, or an output stream, which pushes into a sink. The two directions
 * treat bytes after the last stream differently: the input side stops quietly when they begin no
 * further stream, while the output side throws. On the output side the flush is what completes the
 * packed data or confirms that the unpacked data was whole.
 */
#include <torvane/BZUtils.h>
#include <torvane/File.h>
#include <torvane/FilteredStream.h>
#include <torvane/MemoryStreams.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::TempDirectory;

// A file list sized text with enough repetition to compress and enough variety to span blocks.
std::string sampleText() {
    std::string text;
    // 100003 is prime, so the 60000 numbers are all different: 1 gives 7919, 13 gives 102947 %
    // 100003 = 2944. At about 31 bytes a line the text is some 1.8 MB, more than bzip2's largest
    // block of 900 kB.
    for (int i = 0; i < 60000; ++i)
        text += "<File Name=\"track" + std::to_string(i * 7919 % 100003) + ".flac\"/>\n";
    return text;
}

std::string readAll(InputStream& stream) {
    std::string result;
    char buffer[7000];
    for (;;) {
        // The length is passed by reference and may be changed by the read, so the full buffer
        // size is set again each time round.
        size_t length = sizeof(buffer);
        const size_t count = stream.read(buffer, length);
        if (count == 0)
            return result;
        result.append(buffer, count);
    }
}

std::string compress(const std::string& text) {
    std::string packed;
    StringOutputStream sink(packed);
    // With false the filter stream does not own its target, which is a local here; the tests pass
    // true where they hand over a new object.
    FilteredOutputStream<BZFilter, false> bz(&sink);
    bz.write(text.data(), text.size());
    // Ends the bzip2 stream; before this the packed bytes are incomplete.
    bz.flush(false);
    return packed;
}

int runTool(const std::string& command) {
    // The result is the shell's status, 0 on success. The tool's error messages are dropped, so
    // only that status tells of a failure.
    return std::system((command + " 2>/dev/null").c_str());
}

TEST(BZUtilsTest, TheToolAcceptsWhatTheFilterWrites) {
    TempDirectory dir;
    const std::string text = sampleText();
    {
        File file(dir.file("list.xml.bz2"), File::WRITE, File::CREATE | File::TRUNCATE);
        FilteredOutputStream<BZFilter, false> bz(&file);
        // Uneven pieces, so the filter's buffering is exercised.
        for (size_t offset = 0; offset < text.size(); offset += 50001)
            bz.write(text.data() + offset, std::min<size_t>(50001, text.size() - offset));
        // The flush and the end of this scope come before the tool runs, so that it finds the
        // complete file on disk.
        bz.flush(true);
    }
    ASSERT_EQ(runTool("bzip2 -dc '" + dir.file("list.xml.bz2") + "' > '" + dir.file("list.xml") + "'"), 0);
    EXPECT_EQ(dir.read("list.xml"), text);
}

TEST(BZUtilsTest, ReadsWhatTheToolWrote) {
    TempDirectory dir;
    const std::string text = sampleText();
    dir.write("list.xml", text);
    ASSERT_EQ(runTool("bzip2 -k '" + dir.file("list.xml") + "'"), 0);

    File file(dir.file("list.xml.bz2"), File::READ, 0);
    FilteredInputStream<UnBZFilter, false> bz(&file);
    EXPECT_EQ(readAll(bz), text);
    // Reading on after the end must keep reporting the end, with both the result and the length at
    // 0, and must not raise an error.
    char buffer[16];
    size_t length = sizeof(buffer);
    EXPECT_EQ(bz.read(buffer, length), 0u);
    EXPECT_EQ(length, 0u);
}

TEST(BZUtilsTest, TruncatedStreamFailsWhenTheSourceRunsOut) {
    const std::string packed = compress(sampleText());
    // Half of the packed bytes lack the end-of-stream marker, so running out of source here must
    // not look like a normal end.
    FilteredInputStream<UnBZFilter, true> bz(new MemoryInputStream(packed.substr(0, packed.size() / 2)));
    try {
        readAll(bz);
        FAIL() << "a truncated stream was read as complete";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error during decompression");
    }
}

// Written in uneven pieces, the last of which carries the end of the stream.
void decompressInPieces(FilteredOutputStream<UnBZFilter, false>& unbz, const std::string& packed) {
    // Leaves the flush to the caller, since whether the flush accepts the data is what the tests
    // check.
    for (size_t offset = 0; offset < packed.size(); offset += 5001)
        unbz.write(packed.data() + offset, std::min<size_t>(5001, packed.size() - offset));
}

// Parallel compressors write one stream per piece of the input, one after the other.
TEST(BZUtilsTest, ConcatenatedStreamsAreReadAsOne) {
    // Twice the sample packs to more than one read of the source.
    const std::string text = sampleText() + sampleText();
    // A short first stream ends inside the first read of the source; a long one past it.
    for (const size_t split : {size_t(10), text.size() / 3, text.size() - 1}) {
        // Each part is compressed into a complete stream of its own. The last split leaves just
        // the final newline for the second stream.
        const std::string packed = compress(text.substr(0, split)) + compress(text.substr(split));
        FilteredInputStream<UnBZFilter, true> bz(new MemoryInputStream(packed));
        EXPECT_EQ(readAll(bz), text) << split;

        // The same bytes go through the output side too, where the start of the second stream may
        // fall anywhere within a 5001-byte piece.
        std::string plain;
        StringOutputStream sink(plain);
        FilteredOutputStream<UnBZFilter, false> unbz(&sink);
        decompressInPieces(unbz, packed);
        EXPECT_NO_THROW(unbz.flush(false)) << split;
        EXPECT_EQ(plain, text) << split;
    }
}

TEST(BZUtilsTest, AStreamAfterTheFirstMustBeWholeAndBzip2) {
    const std::string first = compress("first stream");
    const std::string second = compress(sampleText());
    // All three tails begin with a valid header, "BZh" and a block size from 1 to 9. That commits
    // the reader to a second stream: one is cut in half, one has nothing after its header, and one
    // goes on with bytes that are no block.
    for (const auto& packed : {first + second.substr(0, second.size() / 2), first + "BZh9", first + "BZh9" + "trailing"}) {
        FilteredInputStream<UnBZFilter, true> bz(new MemoryInputStream(packed));
        try {
            readAll(bz);
            ADD_FAILURE() << "read as complete: " << packed.size() << " bytes";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Error during decompression");
        }
    }
}

TEST(BZUtilsTest, OutputStreamFlushAcceptsOnlyAWholeStream) {
    const std::string text = sampleText();
    const std::string packed = compress(text);

    std::string plain;
    StringOutputStream sink(plain);
    FilteredOutputStream<UnBZFilter, false> whole(&sink);
    decompressInPieces(whole, packed);
    EXPECT_NO_THROW(whole.flush(false));
    EXPECT_EQ(plain, text);

    std::string cutPlain;
    StringOutputStream cutSink(cutPlain);
    FilteredOutputStream<UnBZFilter, false> cut(&cutSink);
    // Only the last byte is missing. The writes are still expected to pass, and the flush has to
    // notice that the end was never reached.
    decompressInPieces(cut, packed.substr(0, packed.size() - 1));
    EXPECT_THROW(cut.flush(false), Exception);
}

TEST(BZUtilsTest, GarbageAfterTheEndIsRefused) {
    // "BZh0" resembles a header, but 0 is no valid block size, so it counts as garbage like the
    // others.
    for (const std::string garbage : {"trailing", "x", "BZh0"}) {
        const std::string packed = compress("short list") + garbage;
        std::string plain;
        StringOutputStream sink(plain);
        FilteredOutputStream<UnBZFilter, false> unbz(&sink);
        try {
            // The error comes from the write itself, not from a later flush, and the text before
            // the garbage has already reached the sink by then.
            unbz.write(packed.data(), packed.size());
            ADD_FAILURE() << "trailing bytes were accepted: " << garbage;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Garbage data after end of stream") << garbage;
        }
        EXPECT_EQ(plain, "short list");
    }
}

// Hands out the given pieces one read each, as a file read across its buffer's boundary gives them.
class PiecesInputStream : public InputStream {
public:
    explicit PiecesInputStream(std::vector<std::string> pieces) : pieces(std::move(pieces)) {}

    size_t read(void* buffer, size_t& length) override {
        if (next == pieces.size()) {
            length = 0;
            return 0;
        }
        const std::string& piece = pieces[next++];
        // A piece is handed out once, cut to the room offered, and the next call moves on to the
        // following piece. Pieces therefore have to fit the reader's buffer for the whole content
        // to arrive.
        length = std::min(length, piece.size());
        std::copy_n(piece.data(), length, static_cast<char*>(buffer));
        return length;
    }

private:
    std::vector<std::string> pieces;
    size_t next = 0;
};

// As the bzip2 tool does, bytes after the last stream that begin no other one end the data.
TEST(BZUtilsTest, BytesAfterTheLastStreamThatStartNoOtherAreLeftUnread) {
    const std::string text = sampleText();
    const std::string packed = compress(text);
    // The pieces fix where one read ends and the next begins. With "B" at the end of one read and
    // "Zx" in the next, the start of a header spans two reads and fails only at its third byte, so
    // the reader has to remember what it has matched so far.
    const struct {
        std::vector<std::string> pieces;
        std::string plain;
    } cases[] = {
        {{packed + "trailing"}, text},
        {{packed + std::string(512, '\0')}, text},
        {{packed + "BZh0 names no block size"}, text},
        // The garbage comes in a read of its own, or begins like a stream and turns out none.
        {{packed, "x"}, text},
        {{packed + "B", "Zx"}, text},
        {{compress("first ") + packed + "\n"}, "first " + text},
    };
    for (const auto& c : cases) {
        FilteredInputStream<UnBZFilter, true> bz(new PiecesInputStream(c.pieces));
        std::string read;
        EXPECT_NO_THROW(read = readAll(bz)) << c.pieces.back().size();
        // Compares inside EXPECT_TRUE so that a failure prints two sizes and not the megabytes of
        // text.
        EXPECT_TRUE(read == c.plain) << read.size() << " bytes of " << c.plain.size();
    }
}

TEST(BZUtilsTest, NotBzip2AtAllIsAnError) {
    // Bytes that begin no stream are tolerated only after a complete one; at the very start they
    // are an error.
    FilteredInputStream<UnBZFilter, true> bz(new MemoryInputStream(std::string("plain text, no bzip2 here")));
    EXPECT_THROW(readAll(bz), Exception);
}

TEST(BZUtilsTest, NoOutputRoomConsumesNothing) {
    BZFilter compressor;
    UnBZFilter decompressor;
    char out[1];
    // The two filters are passed as untyped addresses so that one loop serves both; comparing the
    // address then selects which one to call.
    for (auto* filter : {static_cast<void*>(&compressor), static_cast<void*>(&decompressor)}) {
        size_t inLength = 5;
        size_t outLength = 0;
        const bool more = filter == &compressor ? compressor("abcde", inLength, out, outLength)
                                                : decompressor("abcde", inLength, out, outLength);
        // An output length of 0 must give false and leave both lengths as they were passed in, 5
        // and 0.
        EXPECT_FALSE(more);
        EXPECT_EQ(inLength, 5u);
        EXPECT_EQ(outLength, 0u);
    }
}

} // namespace
} // namespace vesk
