/*
 * Checks the bytes an upload gives a socket and the links it leaves in the objects around it. Some
 * tests read its stream in chunks, compressed and after a resume, and compare the output with the
 * source. The rest look at formatted parameters, flag letters, and the ties to connection and
 * bundle, which must be undone when the upload is destroyed.
 */
#include <torvane/CID.h>
#include <torvane/File.h>
#include <torvane/MemoryStreams.h>
#include <torvane/Upload.h>
#include <torvane/UploadBundle.h>
#include <torvane/User.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

#include "support/TempDirectory.h"
#include "support/TestUserConnection.h"

#include <zlib.h>

#include <memory>
#include <random>
#include <string>

namespace vesk {
namespace {

// The i / 13 term shifts the letters every 13 bytes, so the text repeats only after 169 bytes. A
// slice from 1000 starts 155 bytes into a cycle and one from 9000 starts 43 in, so neither can
// pass for the start of the text.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return text;
}

// What the socket would send: everything the stream gives, with the source bytes it reports.
std::string drain(InputStream& stream, size_t chunk, size_t* fromSource = nullptr) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        // read takes the room in length and leaves the source bytes it consumed there, so it is
        // set anew for each round.
        size_t length = chunk;
        const size_t got = stream.read(buffer.data(), length);
        // Counted before the end test, because a read that gives no output may still report source
        // bytes.
        if (fromSource)
            *fromSource += length;
        if (got == 0)
            return out;
        out.append(buffer.data(), got);
    }
}

std::string inflate(const std::string& data) {
    std::string out(1 << 22, '\0');
    // uncompress reads length as the room and writes back the real size; a text over 4 MiB would
    // fail the expectation.
    uLongf length = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                         static_cast<uLong>(data.size())),
              Z_OK);
    out.resize(length);
    return out;
}

class UploadTest : public ::testing::Test {
protected:
    // The segment spans the whole size from 0. The upload works on the fixture's connection, which
    // must outlive it; uploads held in a test's locals go before the fixture's members.
    std::unique_ptr<Upload> makeUpload(std::unique_ptr<InputStream> stream, int64_t size, const std::string& path = "/x") {
        auto upload = std::make_unique<Upload>(*connection, path, TTHValue(), std::move(stream));
        upload->setFileSize(size);
        upload->setSegment(Segment(0, size));
        return upload;
    }

    std::unique_ptr<UserConnection> connection =
        test::makeUserConnection(HintedUser(UserPtr(new User(CID::generate())), "adc://hub:1"), "tok");
};

TEST_F(UploadTest, CompressedReadsGiveAtMostTheRoomAndReportOnlyWhatTheyTookFromTheSource) {
    // Incompressible, so that the deflater gives output from the first block on.
    std::mt19937 random(7);
    std::string source(1024 * 1024, '\0');
    for (auto& byte : source)
        byte = static_cast<char>(random());
    auto upload = makeUpload(std::make_unique<MemoryInputStream>(source), static_cast<int64_t>(source.size()));
    upload->setFiltered();
    EXPECT_TRUE(upload->isSet(Upload::FLAG_ZUPLOAD));

    char buffer[100];
    size_t length = sizeof(buffer);
    EXPECT_LE(upload->getStream()->read(buffer, length), 100u);
    // One whole input block is taken to give at most 100 bytes of output; the next read lives on
    // that block and reports 0.
    EXPECT_EQ(length, 131072u);
    length = sizeof(buffer);
    upload->getStream()->read(buffer, length);
    EXPECT_EQ(length, 0u) << "the input block still held data";

    // The first read already took 131072 bytes, so the drain has to report the other 917504 to
    // reach 1048576.
    size_t fromSource = 131072;
    drain(*upload->getStream(), 100, &fromSource);
    EXPECT_EQ(fromSource, source.size());
    length = sizeof(buffer);
    EXPECT_EQ(upload->getStream()->read(buffer, length), 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(UploadTest, ResumeMovesTheOpenFileAndDropsTheCompression) {
    test::TempDirectory directory;
    const std::string content = pattern(10000);
    directory.write("f.bin", content);
    auto file = std::make_unique<File>(directory.file("f.bin"), File::READ, 0);
    auto upload = makeUpload(std::move(file), 10000, directory.file("f.bin"));
    upload->setFiltered();
    upload->setFlag(Upload::FLAG_UPLOAD_CHUNKED);
    // Reading to the end leaves the file at 10000, so the resumes below must seek backwards to
    // give the right bytes.
    EXPECT_EQ(inflate(drain(*upload->getStream(), 4096)), content);

    // A smaller end stops exactly after the count.
    upload->resume(1000, 2000);
    EXPECT_TRUE(upload->isSet(Upload::FLAG_RESUMED));
    EXPECT_FALSE(upload->isSet(Upload::FLAG_ZUPLOAD));
    EXPECT_EQ(upload->getDelayCount(), 0);
    EXPECT_EQ(upload->getPos(), 0);
    EXPECT_EQ(drain(*upload->getStream(), 4096), content.substr(1000, 2000));
    // A chunk to the end of the file ends there.
    upload->resume(9000, 1000);
    EXPECT_EQ(drain(*upload->getStream(), 4096), content.substr(9000));
    EXPECT_EQ(upload->getSegment().getEnd(), 10000);
}

TEST_F(UploadTest, PartialListSourceNamesTheListedPath) {
    auto upload = makeUpload(std::make_unique<MemoryInputStream>(std::string("x")), 1, "/Share/dir/");
    upload->setType(Transfer::TYPE_PARTIAL_LIST);
    ParameterMap params;
    upload->getParams(*connection, params);
    EXPECT_EQ(Util::formatParams("%[source]", params), "Partial file list (/Share/dir/)");
    upload->setType(Transfer::TYPE_FILE);
    upload->getParams(*connection, params);
    EXPECT_EQ(Util::formatParams("%[source]", params), "/Share/dir/");
}

TEST_F(UploadTest, FlagLettersAndTheConnectionsTransfer) {
    auto upload = makeUpload(std::make_unique<MemoryInputStream>(std::string("x")), 1);
    // Making the upload is enough to set it as the connection's transfer.
    EXPECT_EQ(connection->getTransfer(), upload.get());
    upload->setFlag(Upload::FLAG_UPLOAD_PARTIAL | Upload::FLAG_UPLOAD_CHUNKED | Upload::FLAG_PENDING_KICK);
    std::set<std::string> flags;
    upload->appendFlags(flags);
    // Three flags are set but two letters come out: a pending kick adds none.
    EXPECT_EQ(flags, (std::set<std::string>{"C", "P"}));
    upload.reset();
    EXPECT_EQ(connection->getTransfer(), nullptr);
}

TEST_F(UploadTest, DeletedUploadLeavesItsBundleFirst) {
    auto bundle = std::make_shared<UploadBundle>("x", "77", 100, false, 500);
    EXPECT_EQ(bundle->getUploaded(), 100) << "held bytes are capped at the size";
    auto upload = makeUpload(std::make_unique<MemoryInputStream>(std::string("x")), 1, "/share/x/a");
    bundle->addUpload(upload.get());
    // The target was not given to the bundle; it shows up once an upload with the path /share/x/a
    // is added.
    EXPECT_EQ(bundle->getTarget(), "/share/x");
    const std::weak_ptr<UploadBundle> watched = bundle;
    bundle.reset();
    // The upload's reference keeps the bundle alive until it goes.
    ASSERT_FALSE(watched.expired());
    EXPECT_EQ(watched.lock()->getUploads().size(), 1u);
    upload.reset();
    EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace vesk
