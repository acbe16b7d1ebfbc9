#include <torvane/BackgroundWorkers.h>
#include <torvane/CompressedUploadStream.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/LimitedStream.h>
#include <torvane/MemoryStreams.h>
#include <torvane/ParallelAdler32.h>

#include "support/AperiodicContent.h"
#include "support/Eventually.h"
#include "support/TempDirectory.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::aperiodicContent;
using test::eventually;
using test::TempDirectory;

std::string repetitiveText(size_t size) {
    std::string text;
    while (text.size() < size)
        text += "$ADCGET file TTH/ 0 -1 ZL1|";
    text.resize(size);
    return text;
}

// zlib's own one-shot inflate, which compares the stream's checksum.
std::string inflated(const std::string& packed, size_t size) {
    std::string plain(size + 1, '\0');
    uLongf length = plain.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    plain.resize(length);
    return plain;
}

enum class Road { Reads, Descriptor, Alternating };

struct Sent {
    std::string bytes;
    size_t fromDescriptor = 0;
    size_t taken = 0;
};

// Sends as a plain socket does: from the descriptor whenever the chain offers it (on the
// alternating road two turns of three), else by reads. A read of the descriptor stands in
// for sendfile: it moves the file's offset just as that does.
Sent send(InputStream& stream, Road road) {
    Sent sent;
    std::vector<char> piece(64 * 1024);
    for (int turn = 0;; ++turn) {
        const bool ask = road == Road::Descriptor || (road == Road::Alternating && turn % 3 != 2);
        size_t length = piece.size();
        const int descriptor = ask ? stream.directDescriptor(length) : -1;
        if (descriptor != -1) {
            if (length == 0)
                break;
            const ssize_t count = ::read(descriptor, piece.data(), length);
            EXPECT_GE(count, 0);
            if (count > 0) {
                sent.bytes.append(piece.data(), static_cast<size_t>(count));
                stream.directSent(static_cast<size_t>(count));
                sent.fromDescriptor += static_cast<size_t>(count);
                sent.taken += static_cast<size_t>(count);
                continue;
            }
        }
        length = piece.size();
        const size_t produced = stream.read(piece.data(), length);
        sent.taken += length;
        if (produced == 0)
            break;
        sent.bytes.append(piece.data(), produced);
    }
    return sent;
}

struct Upload {
    std::string name;
    std::string content;
    int64_t start;
    int64_t bytes; // -1: to the end of the file
};

// The chain an upload builds: the file at the segment's start, limited when the segment ends before it.
std::unique_ptr<CompressedUploadStream> compressedUpload(const std::string& path, const Upload& upload) {
    auto file = std::make_unique<File>(path, File::READ, 0);
    file->setPos(upload.start);
    const int64_t bytes = upload.bytes < 0 ? static_cast<int64_t>(upload.content.size()) - upload.start : upload.bytes;
    std::unique_ptr<InputStream> source = std::move(file);
    if (upload.start + bytes < static_cast<int64_t>(upload.content.size()))
        source = std::make_unique<LimitedInputStream<true>>(source.release(), bytes);
    return std::make_unique<CompressedUploadStream>(source.release(), bytes);
}

// Whichever way a socket takes the bytes, they are one zlib stream with the right checksum, and
// the payload of an incompressible file's stored blocks leaves from the file when asked for.
TEST(CompressedUploadStreamTest, EveryRoadGivesOneValidStreamOfTheSegment) {
    const std::string random = aperiodicContent(3 * 1024 * 1024 + 5);
    const std::vector<Upload> uploads = {
        {"empty", std::string(), 0, -1},
        {"one byte", "x", 0, -1},
        {"random, no switch yet", aperiodicContent(60 * 1024), 0, -1},
        {"random, whole file", random, 0, -1},
        {"random, a chunk inside", random, 1000, 2 * 1024 * 1024 + 3},
        {"random, a chunk at the end", random, 1024 * 1024 + 1, -1},
        {"text", repetitiveText(2 * 1024 * 1024), 0, -1},
        {"random then text", aperiodicContent(1024 * 1024) + repetitiveText(1024 * 1024), 0, -1},
    };
    TempDirectory directory;
    for (const auto& upload : uploads) {
        directory.write("source.bin", upload.content);
        const auto expected = upload.content.substr(static_cast<size_t>(upload.start),
                                                    upload.bytes < 0 ? std::string::npos : static_cast<size_t>(upload.bytes));
        for (const Road road : {Road::Reads, Road::Descriptor, Road::Alternating}) {
            SCOPED_TRACE(upload.name + ", road " + std::to_string(static_cast<int>(road)));
            const auto stream = compressedUpload(directory.file("source.bin"), upload);
            const Sent sent = send(*stream, road);
            EXPECT_EQ(inflated(sent.bytes, expected.size()), expected);
            EXPECT_EQ(sent.taken, expected.size());
            // Once stored, a transfer stays stored, text after random data too.
            const bool stored = expected.size() > 1024 * 1024 && upload.name.rfind("random", 0) == 0;
            if (road == Road::Reads || !stored)
                EXPECT_EQ(sent.fromDescriptor, 0u) << "compressed or never asked";
            else if (road == Road::Descriptor)
                EXPECT_GT(sent.fromDescriptor, expected.size() / 2);
            else
                EXPECT_GT(sent.fromDescriptor, 0u);
        }
    }
}

// A source without a descriptor (a file list in memory) is read and summed as before.
TEST(CompressedUploadStreamTest, ASourceWithoutADescriptorIsCopied) {
    const std::string content = aperiodicContent(1024 * 1024);
    CompressedUploadStream stream(new MemoryInputStream(content), static_cast<int64_t>(content.size()));
    const Sent sent = send(stream, Road::Descriptor);
    EXPECT_EQ(sent.fromDescriptor, 0u);
    EXPECT_EQ(inflated(sent.bytes, content.size()), content);
}

// A file cut short while it is sent from its descriptor fails the read that would end the stream;
// it neither hangs nor ends the stream as if it were whole.
TEST(CompressedUploadStreamTest, AFileCutShortWhileSentFailsTheStream) {
    TempDirectory directory;
    const std::string content = aperiodicContent(4 * 1024 * 1024);
    directory.write("source.bin", content);
    const auto stream = compressedUpload(directory.file("source.bin"), {"", content, 0, -1});
    std::vector<char> piece(64 * 1024);
    size_t fromDescriptor = 0;
    bool cut = false;
    auto sendSome = [&]() -> bool {
        size_t length = piece.size();
        const int descriptor = stream->directDescriptor(length);
        if (descriptor != -1) {
            const ssize_t count = ::read(descriptor, piece.data(), length);
            if (count > 0) {
                stream->directSent(static_cast<size_t>(count));
                fromDescriptor += static_cast<size_t>(count);
                return true;
            }
        }
        length = piece.size();
        return stream->read(piece.data(), length) > 0;
    };
    EXPECT_THROW(
        {
            while (sendSome()) {
                if (!cut && fromDescriptor > 512 * 1024) {
                    ASSERT_EQ(::truncate(directory.file("source.bin").c_str(), 2 * 1024 * 1024), 0);
                    cut = true;
                }
            }
        },
        Exception);
    EXPECT_TRUE(cut);
}

// Going away in the middle, with its checksum still being computed, leaves nothing behind.
TEST(CompressedUploadStreamTest, AStreamDestroyedWhileItsChecksumRunsLeavesNothingRunning) {
    TempDirectory directory;
    const std::string content = aperiodicContent(24 * 1024 * 1024);
    directory.write("source.bin", content);
    for (int round = 0; round < 4; ++round) {
        const auto stream = compressedUpload(directory.file("source.bin"), {"", content, 0, -1});
        std::vector<char> piece(64 * 1024);
        for (int i = 0; i < 20; ++i) {
            size_t length = piece.size();
            const int descriptor = stream->directDescriptor(length);
            const ssize_t count = descriptor == -1 ? 0 : ::read(descriptor, piece.data(), length);
            if (count > 0) {
                stream->directSent(static_cast<size_t>(count));
                continue;
            }
            length = piece.size();
            stream->read(piece.data(), length);
        }
    }
}

TEST(ParallelAdler32Test, EqualsTheChecksumOfTheStretch) {
    TempDirectory directory;
    const std::string content = aperiodicContent(20 * 1024 * 1024 + 3);
    directory.write("data.bin", content);
    File file(directory.file("data.bin"), File::READ, 0);
    size_t unused = 0;
    const int descriptor = file.directDescriptor(unused);
    constexpr int64_t piece = 8 * 1024 * 1024;
    const std::vector<std::pair<int64_t, int64_t>> stretches = {
        {0, 0}, {5, 1}, {0, piece - 1}, {0, piece}, {3, piece + 1}, {0, static_cast<int64_t>(content.size())},
        {1000, static_cast<int64_t>(content.size()) - 1000}};
    for (const auto& [offset, length] : stretches) {
        const uLong expected = adler32(adler32(0, nullptr, 0),
                                       reinterpret_cast<const Bytef*>(content.data()) + offset, static_cast<uInt>(length));
        ParallelAdler32 checksum(descriptor, offset, length);
        EXPECT_EQ(checksum.wait(), expected) << offset << " + " << length;
    }
}

// Descriptors of this process open on the file.
size_t descriptorsOn(const std::string& path) {
    const auto file = std::filesystem::canonical(path);
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == file && !error)
            ++count;
    }
    return count;
}

// Keeps every background worker busy, and so every job queued after these, until released.
class HeldWorkers {
public:
    HeldWorkers() {
        for (int i = 0; i < Holders; ++i) {
            boost::asio::post(backgroundWorkers(), [this] {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return released; });
                ++ended;
                changed.notify_all();
            });
        }
    }
    ~HeldWorkers() { release(); }

    void release() {
        std::unique_lock<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
        changed.wait(lock, [this] { return ended == Holders; });
    }

private:
    // No fewer than the workers there are.
    static constexpr int Holders = 3;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int ended = 0;
};

// An upload that ends early destroys its checksum: its pieces still queued behind other work never
// hold the file open, and those reading let it go after their current read.
TEST(ParallelAdler32Test, AChecksumDestroyedBeforeItsEndLetsTheFileGo) {
    TempDirectory directory;
    const std::string content = aperiodicContent(24 * 1024 * 1024);
    directory.write("data.bin", content);
    const auto path = directory.file("data.bin");
    File file(path, File::READ, 0);
    size_t unused = 0;
    const int descriptor = file.directDescriptor(unused);
    {
        HeldWorkers held;
        {
            ParallelAdler32 checksum(descriptor, 0, static_cast<int64_t>(content.size()));
            EXPECT_EQ(descriptorsOn(path), 2u);
        }
        EXPECT_EQ(descriptorsOn(path), 1u);
    }
    // The queued pieces have run now, and left it so.
    EXPECT_EQ(descriptorsOn(path), 1u);
    {
        ParallelAdler32 checksum(descriptor, 0, static_cast<int64_t>(content.size()));
    }
    EXPECT_TRUE(eventually([&] { return descriptorsOn(path) == 1u; }));
}

TEST(ParallelAdler32Test, AStretchBeyondTheFileIsAnError) {
    TempDirectory directory;
    directory.write("data.bin", aperiodicContent(1000));
    File file(directory.file("data.bin"), File::READ, 0);
    size_t unused = 0;
    ParallelAdler32 checksum(file.directDescriptor(unused), 500, 1000);
    try {
        checksum.wait();
        FAIL() << "no error";
    } catch (const FileException& e) {
        EXPECT_EQ(e.getError(), "The file became shorter while it was sent");
    }
}

} // namespace
} // namespace vesk
