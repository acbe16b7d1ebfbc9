#include <torvane/AdcCommand.h>
#include <torvane/BZUtils.h>
#include <torvane/BufferedSocket.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/File.h>
#include <torvane/MemoryStreams.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareDirectoryInfo.h>
#include <torvane/ShareProfile.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Upload.h>
#include <torvane/UploadManager.h>

#include <gtest/gtest.h>

#include "support/AperiodicContent.h"
#include "support/Eventually.h"
#include "support/UploadTestEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Requests of a downloader on a real connection to the connection manager's port, answered by the
// upload manager from a share of real files.
class UploadRequestTest : public ::testing::Test {
protected:
    UploadRequestTest() {
        env.shareFiles({{"a.bin", 3000}, {"dir/b.bin", 5000}, {"dir/deep/c.bin", 7000}});
    }

    std::string statusOf(const std::string& code, const std::string& text) {
        return "CSTA " + code + " " + AdcCommand::escape(text, false);
    }

    // The bytes of the list as stored.
    std::string storedList() {
        const auto info = env.disk.share().getFileListInfo("files.xml.bz2", env.disk.defaultProfile());
        return File(info.second, File::READ, 0).read();
    }

    static std::string inflate(test::TransferRequester& requester) {
        z_stream stream{};
        inflateInit(&stream);
        std::string output;
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            auto byte = requester.readBytes(1);
            if (!byte)
                break;
            char out[65536];
            stream.next_in = reinterpret_cast<Bytef*>(byte->data());
            stream.avail_in = 1;
            do {
                stream.next_out = reinterpret_cast<Bytef*>(out);
                stream.avail_out = sizeof(out);
                result = ::inflate(&stream, Z_NO_FLUSH);
                output.append(out, sizeof(out) - stream.avail_out);
            } while (stream.avail_out == 0 && result == Z_OK);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                break;
        }
        inflateEnd(&stream);
        return output;
    }

    // One upload slot, taken by a running upload of a 200,000-byte file.
    std::unique_ptr<test::TransferRequester> holdTheOnlySlot() {
        env.settings().setBool(SettingsManager::ULAutoDetect, false);
        env.settings().setInt(SettingsManager::Slots, 1);
        env.settings().setInt(SettingsManager::SetMinislotSize, 0);
        env.disk.writeFile("Share/big.bin", 200000);
        env.disk.refreshAndHash(1);
        auto holder = env.connectAdc("tok1");
        holder->send("CGET file /Share/big.bin 0 -1");
        EXPECT_EQ(holder->readLine(), "CSND file /Share/big.bin 0 200000");
        return holder;
    }

    test::UploadTestEnvironment env;
};

TEST_F(UploadRequestTest, FileByTthIsSentWholeAndCompressedWithZL1) {
    const std::string id = "TTH/" + env.tthOf("a.bin");
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file " + id + " 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file " + id + " 0 3000");
    EXPECT_EQ(requester->readBytes(3000), env.contentOf("a.bin"));

    requester->send("CGET file " + id + " 0 -1 ZL1");
    EXPECT_EQ(requester->readLine(), "CSND file " + id + " 0 3000 ZL1");
    EXPECT_EQ(inflate(*requester), env.contentOf("a.bin"));

    // A virtual path, and a TL1 that a file answer never carries.
    requester->send("CGET file /Share/dir/b.bin 100 200 TL1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/dir/b.bin 100 200");
    EXPECT_EQ(requester->readBytes(200), env.contentOf("dir/b.bin").substr(100, 200));
}

TEST_F(UploadRequestTest, NmdcGetSendAndListLength) {
    const std::string hubUrl = "dchub://nmdc.example:411";
    test::HubUserFactory nmdcHub(hubUrl);
    nmdcHub.client()->reloadSettings(false);
    nmdcHub.join(ClientManager::getInstance()->getUser("nmdcpeer", hubUrl), "nmdcpeer");
    env.connections().expectNmdcConnection("nmdcpeer", "me", hubUrl);
    test::TransferRequester requester('|', env.connections().getPort());
    requester.send("$MyNick nmdcpeer");
    requester.send("$Lock EXTENDEDPROTOCOLabcdefgh Pk=peer");
    for (const char* prefix : {"$MyNick ", "$Lock ", "$Supports ", "$Direction Upload ", "$Key "}) {
        const auto line = requester.readLine();
        ASSERT_TRUE(line && line->rfind(prefix, 0) == 0) << prefix;
    }
    requester.send("$Supports MiniSlots XmlBZList ADCGet TTHL TTHF");
    requester.send("$Direction Download 100");
    requester.send("$Key whatever");

    const std::string stored = storedList();
    requester.send("$Get files.xml.bz2$1");
    EXPECT_EQ(requester.readLine(), "$FileLength " + std::to_string(stored.size()));
    requester.send("$Send");
    EXPECT_EQ(requester.readBytes(stored.size()), stored);

    const std::string id = "TTH/" + env.tthOf("a.bin");
    requester.send("$ADCGET file " + id + " 0 -1");
    EXPECT_EQ(requester.readLine(), "$ADCSND file " + id + " 0 3000");
    EXPECT_EQ(requester.readBytes(3000), env.contentOf("a.bin"));

    // A request read behind it is not served on the closing connection.
    requester.send("$GetListLen|$Get /Share/a.bin$1");
    EXPECT_EQ(requester.readLine(), "$Error GetListLength not supported");
    EXPECT_TRUE(requester.waitForClose());
}

TEST_F(UploadRequestTest, ConsecutiveChunksReuseOneUploadAndLogOnce) {
    env.settings().setBool(SettingsManager::LogUploads, true);
    std::vector<std::string> completes;
    struct Completes : UploadManagerListener {
        std::vector<std::string>* paths;
        std::mutex* lock;
        void on(Complete, const Upload* upload) noexcept override {
            std::lock_guard<std::mutex> l(*lock);
            paths->push_back(upload->getPath() + (upload->isSet(Upload::FLAG_RESUMED) ? " resumed" : ""));
        }
    } listener;
    std::mutex lock;
    listener.paths = &completes;
    listener.lock = &lock;
    env.uploads().addListener(&listener);

    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/dir/b.bin 0 2000");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/dir/b.bin 0 2000");
    EXPECT_EQ(requester->readBytes(2000), env.contentOf("dir/b.bin").substr(0, 2000));
    requester->send("CGET file /Share/dir/b.bin 2000 -1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/dir/b.bin 2000 3000");
    EXPECT_EQ(requester->readBytes(3000), env.contentOf("dir/b.bin").substr(2000));
    // An unfinished chunk of another file is logged when the next request asks for something else.
    requester->send("CGET file /Share/a.bin 0 1000");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 1000");
    EXPECT_EQ(requester->readBytes(1000), env.contentOf("a.bin").substr(0, 1000));
    requester->send("CGET file /Share/dir/deep/c.bin 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/dir/deep/c.bin 0 7000");
    EXPECT_EQ(requester->readBytes(7000), env.contentOf("dir/deep/c.bin"));
    requester.reset();

    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return completes.size() == 3;
    }));
    env.uploads().removeListener(&listener);
    EXPECT_EQ(completes, (std::vector<std::string>{env.disk.path("Share/dir/b.bin") + " resumed", env.disk.path("Share/a.bin"),
                                                   env.disk.path("Share/dir/deep/c.bin")}));
}

// A shared file that grew after it was hashed sends no more than the reply announced, whole or
// resumed: what follows on the connection is read as commands.
TEST_F(UploadRequestTest, FileGrownSinceSharingSendsOnlyTheAnnouncedBytes) {
    const std::string shared = env.contentOf("a.bin");
    std::ofstream(env.disk.path("Share/a.bin"), std::ios::app) << "\nCSTA 000 injected\n";
    auto requester = env.connectAdc("tok1");
    const struct {
        int start;
        std::string count;
        int sent;
    } requests[] = {{0, "1000", 1000}, {1000, "-1", 2000}, {0, "-1", 3000}};
    for (const auto& request : requests) {
        const std::string range = std::to_string(request.start) + " ";
        requester->send("CGET file /Share/a.bin " + range + request.count);
        EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin " + range + std::to_string(request.sent));
        EXPECT_EQ(requester->readBytes(request.sent), shared.substr(request.start, request.sent));
    }
    requester->send("CGET file /Share/dir/b.bin 0 10");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/dir/b.bin 0 10");
}

// A shared file cut short under its upload fails the connection once its bytes run out, plain or
// compressed: the downloader is not left waiting for the rest of what the reply announced, and
// the upload is not reported as complete.
TEST_F(UploadRequestTest, FileShrunkSinceSharingFailsTheUpload) {
    struct Outcomes : UploadManagerListener {
        std::mutex lock;
        int completes = 0;
        int failures = 0;
        void on(Complete, const Upload*) noexcept override {
            std::lock_guard<std::mutex> l(lock);
            ++completes;
        }
        void on(Failed, const Upload*, const std::string&) noexcept override {
            std::lock_guard<std::mutex> l(lock);
            ++failures;
        }
    } outcomes;
    env.uploads().addListener(&outcomes);
    const std::string kept = env.contentOf("a.bin").substr(0, 1000);
    ::truncate(env.disk.path("Share/a.bin").c_str(), 1000);

    for (const std::string flags : {"", " ZL1"}) {
        SCOPED_TRACE(flags);
        auto requester = env.connectAdc("tok1");
        requester->send("CGET file /Share/a.bin 0 -1" + flags);
        EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 3000" + flags);
        EXPECT_EQ(flags.empty() ? requester->readBytes(1000) : inflate(*requester), kept);
        EXPECT_TRUE(requester->waitForClose(std::chrono::seconds(5)));
    }
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> l(outcomes.lock);
        return outcomes.failures == 2;
    }));
    env.uploads().removeListener(&outcomes);
    EXPECT_EQ(outcomes.completes, 0);
}

// Bytes that do not shrink go out in stored blocks, on a plain socket straight from the file: the
// whole upload counts as sent, and the connection takes the next request.
TEST_F(UploadRequestTest, CompressedUploadOfIncompressibleBytesKeepsTheConnection) {
    const std::string content = test::aperiodicContent(300000);
    std::ofstream(env.disk.path("Share/big.bin"), std::ios::binary) << content;
    env.disk.refreshAndHash(1);
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/big.bin 0 -1 ZL1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/big.bin 0 " + std::to_string(content.size()) + " ZL1");
    EXPECT_EQ(inflate(*requester), content);
    requester->send("CGET file /Share/big.bin 0 10");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/big.bin 0 10");
}

// A hand-edited settings file may hold a compression level the deflater refuses: compressed
// uploads still go out, at the nearest level it takes, and the connection takes the next request.
TEST_F(UploadRequestTest, CompressedUploadsWorkWithAnOutOfRangeCompressionLevel) {
    for (const int level : {12, -3}) {
        SCOPED_TRACE(level);
        env.settings().setInt(SettingsManager::MaxCompression, level);
        auto requester = env.connectAdc("tok" + std::to_string(level));
        requester->send("CGET file /Share/a.bin 0 -1 ZL1");
        EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 3000 ZL1");
        EXPECT_EQ(inflate(*requester), env.contentOf("a.bin"));
        requester->send("CGET file /Share/a.bin 0 10");
        EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 10");
    }
}

TEST_F(UploadRequestTest, FileListsAndPartialLists) {
    auto requester = env.connectAdc("tok1");
    const std::string stored = storedList();
    requester->send("CGET file files.xml.bz2 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file files.xml.bz2 0 " + std::to_string(stored.size()));
    EXPECT_EQ(requester->readBytes(stored.size()), stored);

    // The decompressed list is always sent whole.
    std::string xml;
    CryptoManager::decompressBzip2(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), xml);
    requester->send("CGET file files.xml 500 100");
    EXPECT_EQ(requester->readLine(), "CSND file files.xml 0 " + std::to_string(xml.size()));
    EXPECT_EQ(requester->readBytes(xml.size()), xml);

    auto tths = env.disk.share().generateTTHList("/Share/dir/", true, env.disk.defaultProfile());
    ASSERT_TRUE(tths);
    std::string expected(tths->getSize(), '\0');
    size_t length = expected.size();
    tths->read(expected.data(), length);
    requester->send("CGET list /Share/dir/ 0 -1 RE1 TL1");
    EXPECT_EQ(requester->readLine(), "CSND list /Share/dir/ 0 " + std::to_string(expected.size()) + " TL1");
    const auto sent = requester->readBytes(expected.size());
    EXPECT_EQ(sent, expected);
    EXPECT_NE(sent->find(env.tthOf("dir/deep/c.bin")), std::string::npos);

    requester->send("CGET list /Share/ 0 -1");
    const auto reply = requester->readLine();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("CSND list /Share/ 0 ", 0), 0u) << *reply;
}

// A tree may be asked for by the file's path as well as by its TTH: both name the same leaves.
TEST_F(UploadRequestTest, ATreeAskedForByPathIsTheTreeOfThatFile) {
    env.disk.writeFile("Share/big.bin", 200000);
    env.disk.refreshAndHash(1);
    auto requester = env.connectAdc("tok1");
    const auto leavesOf = [&](const std::string& id) -> std::string {
        requester->send("CGET tthl " + id + " 0 -1");
        const auto reply = requester->readLine();
        const std::string prefix = "CSND tthl " + id + " 0 ";
        if (!reply || reply->rfind(prefix, 0) != 0)
            return "refused: " + reply.value_or("no answer");
        return requester->readBytes(std::stoul(reply->substr(prefix.size()))).value_or("");
    };
    const auto byTth = leavesOf("TTH/" + env.tthOf("big.bin"));
    EXPECT_EQ(byTth.size(), 4u * TTHValue::BYTES);
    EXPECT_EQ(leavesOf("/Share/big.bin"), byTth);
    // A file of one leaf: the leaf is its TTH.
    EXPECT_EQ(leavesOf("/Share/dir/b.bin"), std::string(reinterpret_cast<const char*>(TTHValue(env.tthOf("dir/b.bin")).data),
                                                        TTHValue::BYTES));
}

TEST_F(UploadRequestTest, RefusalsAnswerWithTheirStatusAndKeepTheConnection) {
    const std::string size = "3000";
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"CGET file", statusOf("151", "Invalid request")},
        {"CGET file /Share/a.bin -1 -1", statusOf("151", "Invalid request")},
        {"CGET file /Share/a.bin 0 -2", statusOf("151", "Invalid request")},
        {"CGET file /Share/a.bin 0 0", statusOf("151", "Invalid request")},
        {"CGET file /Share/a.bin 0", statusOf("151", "Invalid request")},
        {"CGET blob /Share/a.bin 0 -1", statusOf("151", "Unknown file type")},
        {"CGET file /Share/none.bin 0 -1", statusOf("151", "File Not Available")},
        {"CGET tthl /Share/none.bin 0 -1", statusOf("151", "File Not Available")},
        {"CGET list /Share/none/ 0 -1", statusOf("151", "File Not Available")},
        {"CGET list 12345 0 -1 TL1", statusOf("151", "File Not Available")},
        // A TTH list is of a directory: a path naming a file, or none, is not read as its parent.
        {"CGET list /Share/dir/b.bin 0 -1 TL1", statusOf("151", "File Not Available")},
        {"CGET list /Share/dir/deep 0 -1 RE1 TL1", statusOf("151", "File Not Available")},
        {"CGET list /Share/none 0 -1 TL1", statusOf("151", "File Not Available")},
        {"CGET file /Share/a.bin 0 3001", statusOf("151", "File Not Available")},
        {"CGET file /Share/a.bin 3001 -1", statusOf("151", "File Not Available")},
        // Neither may overflow the range check.
        {"CGET file /Share/a.bin 4611686018427387904 4611686018427387904", statusOf("151", "File Not Available")},
        {"CGET file /Share/a.bin 1 9223372036854775807", statusOf("151", "File Not Available")},
        {"CGFI file", statusOf("140", "Missing parameters")},
        {"CGFI file /Share/none.bin", statusOf("151", "File Not Available")},
        {"CGFI list /Share/a.bin", statusOf("151", "File Not Available")},
    };
    auto requester = env.connectAdc("tok1");
    for (const auto& c : cases) {
        requester->send(c.request);
        EXPECT_EQ(requester->readLine(), c.answer) << c.request;
    }
    requester->send("CGFI file TTH/" + env.tthOf("a.bin"));
    EXPECT_EQ(requester->readLine(), "CRES FN/Share/a.bin SI" + size + " TR" + env.tthOf("a.bin"));
    requester->send("CGET file /Share/a.bin 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 " + size);
    EXPECT_EQ(requester->readBytes(3000), env.contentOf("a.bin"));

    EXPECT_TRUE(env.disk.logged("Unable to send file  " + env.disk.path("Share/a.bin") +
                                ": Bytes were requested beyond the end of the file (peer)"));
}

// A shared file replaced by a pipe is refused at once: opening it would wait for a writer, and the
// connection's thread with it.
TEST_F(UploadRequestTest, SharedFileTurnedIntoAPipeIsRefusedWithoutWaiting) {
    const std::string path = env.disk.path("Share/a.bin");
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/a.bin 0 -1");
    const auto answer = requester->readLine();
    // Releases an open that waits, so that a failing run still ends.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer != -1)
        ::close(writer);
    EXPECT_EQ(answer, statusOf("151", "File Not Available"));
    requester->send("CGET file /Share/dir/b.bin 0 10");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/dir/b.bin 0 10");
}

TEST_F(UploadRequestTest, HostileIdentifiersReadNothingOutsideTheShare) {
    env.disk.files.write("secret.txt", "secret");
    const std::string outside = env.disk.path("secret.txt");
    const std::string refused = statusOf("151", "File Not Available");
    const std::string cases[] = {
        "/../secret.txt",
        "/Share/../../secret.txt",
        "/Share/../secret.txt",
        "/share/../../etc/passwd",
        outside,
        "TTH/" + std::string(39, '1'),
        "TTH/ABC",
        "files.xml.bz2/..",
        "/Share/" + std::string(100000, 'x'),
    };
    auto requester = env.connectAdc("tok1");
    for (const auto& file : cases) {
        requester->send("CGET file " + AdcCommand::escape(file, false) + " 0 -1");
        const auto answer = requester->readLine();
        ASSERT_TRUE(answer) << file.substr(0, 40);
        EXPECT_EQ(answer->rfind("CSTA 1", 0), 0u) << file.substr(0, 40) << ": " << answer->substr(0, 80);
    }
    // A NUL byte inside a name names no shared file.
    requester->send(std::string("CGET file /Share/a.bin\0x 0 -1", 29));
    EXPECT_EQ(requester->readLine(), refused);
    requester->send("CGET file /Share/a.bin 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 3000");
    EXPECT_EQ(requester->readBytes(3000), env.contentOf("a.bin"));
}

// Decoded leniently, each of these texts would be the TTH of a.bin: the extra letter cut off, the
// stray character skipped.
TEST_F(UploadRequestTest, ATthIdentifierNamesAFileOnlyWhenItIsAWholeTth) {
    const auto tth = env.tthOf("a.bin");
    const std::string refused = statusOf("151", "File Not Available");
    auto requester = env.connectAdc("tok1");
    for (const auto& id : {"TTH/" + tth + "A", "TTH/" + tth.substr(0, 20) + "!" + tth.substr(20), "TTH/" + tth + "!"}) {
        requester->send("CGET file " + id + " 0 -1");
        EXPECT_EQ(requester->readLine(), refused) << id;
        requester->send("CGET tthl " + id + " 0 -1");
        EXPECT_EQ(requester->readLine(), refused) << id;
        requester->send("CGFI file " + id);
        EXPECT_EQ(requester->readLine(), refused) << id;
    }
    requester->send("CGET file TTH/" + tth + " 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file TTH/" + tth + " 0 3000");
    EXPECT_EQ(requester->readBytes(3000), env.contentOf("a.bin"));
}

TEST_F(UploadRequestTest, FileOfAProfileTheRequesterMayNotSeeIsRefusedAccess) {
    env.disk.share().addProfile(std::make_shared<ShareProfile>("Hidden", 5));
    env.disk.writeFile("Other/secret.bin", 4000);
    const auto before = env.disk.completions().size();
    ASSERT_TRUE(env.disk.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
        env.disk.path("Other/"), "Other", false, ShareManager::ProfileTokenSet{5})));
    ASSERT_TRUE(env.disk.waitForCompletions(before + 1));
    ASSERT_TRUE(env.disk.waitForHashed(4));

    auto requester = env.connectAdc("tok1");
    const std::string denied = statusOf("160", "You don't have access to this file");
    // By its path the share does not even show it.
    requester->send("CGET file /Other/secret.bin 0 -1");
    EXPECT_EQ(requester->readLine(), statusOf("151", "File Not Available"));
    const std::string tth = env.disk.findFile(env.disk.path("Other/secret.bin"))->tth.toBase32();
    requester->send("CGET file TTH/" + tth + " 0 -1");
    EXPECT_EQ(requester->readLine(), denied);
    // Nor does it describe the file.
    requester->send("CGFI file TTH/" + tth);
    EXPECT_EQ(requester->readLine(), statusOf("151", "File Not Available"));
    // Nor from the download queue, where a chunk of the same file lies.
    ASSERT_FALSE(env.queuePartlyDownloaded(TTHValue(tth), 8000, 4000).empty());
    requester->send("CGET file TTH/" + tth + " 0 1000");
    EXPECT_EQ(requester->readLine(), denied);
}

// A chunk source asked for a file "to the end" sends what it has from the start on.
TEST_F(UploadRequestTest, APartialUploadToTheEndSendsTheDownloadedBytesFromTheStart) {
    const TTHValue tth(std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"));
    ASSERT_FALSE(env.queuePartlyDownloaded(tth, 20000, 8000).empty());
    const std::string id = "TTH/" + tth.toBase32();
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file " + id + " 1000 -1");
    EXPECT_EQ(requester->readLine(), "CSND file " + id + " 1000 7000");
    EXPECT_EQ(requester->readBytes(7000), std::string(7000, 'p'));
    for (const char* start : {"8000", "20000"}) {
        requester->send("CGET file " + id + " " + start + " -1");
        EXPECT_EQ(requester->readLine(), statusOf("151", "File Not Available")) << start;
    }
}

TEST_F(UploadRequestTest, RequesterOnNoHubIsAnUnknownUser) {
    const auto leaving = env.hub.join("leaving", {{"I4", "127.0.0.1"}});
    auto requester = env.connectAdc(leaving, "tok2");
    env.hub.part(leaving);
    requester->send("CGET file /Share/a.bin 0 -1");
    EXPECT_EQ(requester->readLine(), statusOf("161", "Unknown user"));
}

TEST_F(UploadRequestTest, FullSlotsRefuseWithTheQueuePositionAndClose) {
    env.settings().setInt(SettingsManager::ExtraSlots, 1);
    auto holder = holdTheOnlySlot();

    const auto other = env.hub.join("other", {{"I4", "127.0.0.1"}});
    for (const char* token : {"tok2", "tok3"}) {
        auto refused = env.connectAdc(other, token);
        refused->send("CGET file /Share/big.bin 0 -1");
        EXPECT_EQ(refused->readLine(), "CSTA 153 Slots\\sfull QP1");
        EXPECT_TRUE(refused->waitForClose());
    }
    ASSERT_EQ(env.uploads().getWaitingUsers().size(), 1u);
    EXPECT_EQ(env.uploads().getWaitingUsers().front().files.size(), 1u);
    // The list still comes through an extra slot.
    auto lists = env.connectAdc(other, "tok4");
    lists->send("CGET file files.xml.bz2 0 -1");
    const auto reply = lists->readLine();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("CSND file files.xml.bz2 0 ", 0), 0u);
    EXPECT_EQ(holder->readBytes(200000)->size(), 200000u);
}

// A waiting user that fetches the list or a small file meanwhile, on slots of their own, still waits
// for the file it was refused: it keeps its place in the queue.
TEST_F(UploadRequestTest, AWaitingUserKeepsItsPlaceThroughTheListAndSmallFilesItFetchesMeanwhile) {
    env.settings().setInt(SettingsManager::ExtraSlots, 1);
    auto holder = holdTheOnlySlot();
    const auto first = env.hub.join("first", {{"I4", "127.0.0.1"}});
    const auto second = env.hub.join("second", {{"I4", "127.0.0.1"}});
    const auto refuse = [this](const OnlineUserPtr& user, const std::string& token, const std::string& file) {
        auto refused = env.connectAdc(user, token);
        refused->send("CGET file " + file + " 0 -1");
        const auto reply = refused->readLine();
        EXPECT_TRUE(refused->waitForClose());
        return reply.value_or("");
    };
    EXPECT_EQ(refuse(first, "tok2", "/Share/big.bin"), "CSTA 153 Slots\\sfull QP1");
    EXPECT_EQ(refuse(second, "tok3", "/Share/big.bin"), "CSTA 153 Slots\\sfull QP2");

    auto meanwhile = env.connectAdc(first, "tok4", "ADMINI");
    meanwhile->send("CGET file files.xml.bz2 0 -1");
    const auto list = meanwhile->readLine();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->rfind("CSND file files.xml.bz2 0 ", 0), 0u);
    ASSERT_TRUE(meanwhile->readBytes(std::stoul(list->substr(list->rfind(' ') + 1))));
    meanwhile->send("CGET file /Share/a.bin 0 -1");
    EXPECT_EQ(meanwhile->readLine(), "CSND file /Share/a.bin 0 3000");
    EXPECT_EQ(meanwhile->readBytes(3000), env.contentOf("a.bin"));
    meanwhile->send("CGET file /Share/big.bin 0 -1");
    EXPECT_EQ(meanwhile->readLine(), "CSTA 153 Slots\\sfull QP1");
    EXPECT_TRUE(meanwhile->waitForClose());
    const auto waiting = env.uploads().getWaitingUsers();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting.front().user.user, first->getUser());
    EXPECT_EQ(waiting.front().files.size(), 1u);

    EXPECT_EQ(holder->readBytes(200000)->size(), 200000u);
}

// A request that arrives behind a refusal, before the connection closes, is not served: serving it
// would cost the user its place in the queue for a file that is never sent.
TEST_F(UploadRequestTest, RequestBehindARefusalIsIgnoredAndTheQueuePlaceKept) {
    auto holder = holdTheOnlySlot();

    const auto other = env.hub.join("other", {{"I4", "127.0.0.1"}});
    auto refused = env.connectAdc(other, "tok2");
    // Both in one write: the second is read before the close that the first asks for.
    refused->send("CGET file /Share/big.bin 0 -1\nCGET file /Share/a.bin 0 -1");
    EXPECT_EQ(refused->readLine(), "CSTA 153 Slots\\sfull QP1");
    EXPECT_TRUE(refused->waitForClose());
    ASSERT_EQ(env.uploads().getWaitingUsers().size(), 1u);
    EXPECT_EQ(env.uploads().getWaitingUsers().front().user.user, other->getUser());
    EXPECT_EQ(holder->readBytes(200000)->size(), 200000u);
}

// A connection that fails in the second its delayed upload ages out has that upload removed once.
TEST_F(UploadRequestTest, ConnectionFailingAsItsDelayedUploadAgesOutRemovesItOnce) {
    // The timer's eleventh second falls while the ended chunk is being announced.
    struct LastSecondDuringFailure : UploadManagerListener {
        std::mutex lock;
        std::string path;
        void on(Complete, const Upload* upload) noexcept override {
            UploadManager::getInstance()->on(TimerManagerListener::Second(), TimerManager::getTick());
            std::lock_guard<std::mutex> l(lock);
            path = upload->getPath();
        }
    } listener;

    const int liveSockets = BufferedSocket::liveCount;
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/a.bin 0 1000");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 1000");
    EXPECT_EQ(requester->readBytes(1000), env.contentOf("a.bin").substr(0, 1000));
    ASSERT_TRUE(test::eventually([&] { return env.uploads().getUploadCount() == 0; }));
    for (int second = 0; second < 10; ++second)
        env.uploads().on(TimerManagerListener::Second(), TimerManager::getTick());

    env.uploads().addListener(&listener);
    requester.reset();
    // The failing socket's thread has left the listener once the socket is gone.
    EXPECT_TRUE(test::eventually([&] { return BufferedSocket::liveCount <= liveSockets; }));
    env.uploads().removeListener(&listener);
    std::lock_guard<std::mutex> l(listener.lock);
    EXPECT_EQ(listener.path, env.disk.path("Share/a.bin"));
}

// Uploads whose transfers ended wait on their connection, for a next chunk or for their bundle: the
// connection closing then only ends the wait, and each upload is announced complete once.
TEST_F(UploadRequestTest, ConnectionClosingAfterItsUploadEndedAnnouncesNoFailure) {
    struct Outcomes : UploadManagerListener {
        std::mutex lock;
        std::vector<std::string> events;
        void on(Complete, const Upload*) noexcept override {
            std::lock_guard<std::mutex> l(lock);
            events.emplace_back("complete");
        }
        void on(Failed, const Upload*, const std::string&) noexcept override {
            std::lock_guard<std::mutex> l(lock);
            events.emplace_back("failed");
        }
    } outcomes;
    env.uploads().addListener(&outcomes);
    const struct {
        std::vector<std::string> bundleAnnouncement;
        std::string bytes;
    } cases[] = {
        // An unfinished chunk nobody continues, and a whole file of a bundle.
        {{}, "1000"},
        {{"BU77", "AD1", "TOtok1", "SI3000", "NAa.bin"}, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const int liveSockets = BufferedSocket::liveCount;
        auto requester = env.connectAdc("tok1");
        if (!c.bundleAnnouncement.empty()) {
            AdcCommand announcement(AdcCommand::CMD_UBD, AdcCommand::TYPE_UDP);
            for (const auto& param : c.bundleAnnouncement)
                announcement.addParam(param);
            env.uploads().onUBD(announcement);
        }
        requester->send("CGET file /Share/a.bin 0 " + c.bytes);
        const std::string sent = c.bytes == "-1" ? "3000" : c.bytes;
        EXPECT_EQ(requester->readLine(), "CSND file /Share/a.bin 0 " + sent);
        EXPECT_EQ(requester->readBytes(std::stoul(sent))->size(), std::stoul(sent));
        ASSERT_TRUE(test::eventually([&] { return env.uploads().getUploadCount() == 0; }));

        requester.reset();
        EXPECT_TRUE(test::eventually([&] { return BufferedSocket::liveCount <= liveSockets; }));
        std::lock_guard<std::mutex> l(outcomes.lock);
        EXPECT_EQ(outcomes.events, std::vector<std::string>{"complete"});
        outcomes.events.clear();
    }
    env.uploads().removeListener(&outcomes);
}

} // namespace
} // namespace vesk
