/*
 * Calls FileServer::handleRequest directly, with no web server or socket between, and checks the
 * status, body and headers it gives. The fixture fills a temporary directory with small files
 * whose contents tell them apart and makes it the server's resource path. A test then sends a
 * target through get() and compares the answer, some tests adding files of their own first. The
 * tests at the end on MIME types and the resource path do without the fixture.
 */
#include "server/FileServer.h"

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

using namespace webserver;

namespace {

// googletest builds a new fixture for each test, so every test starts with its own server and its
// own set of the files below.
class FileServerTest : public ::testing::Test {
protected:
    FileServerTest() {
        resources.write("index.html", "<html>index</html>");
        resources.write("main.js", "plain script");
        // A script and its .gz twin hold different text, and neither is real gzip data, so the
        // body alone shows which of the two was served.
        resources.write("main.js.gz", "compressed script");
        resources.write("sw.js", "worker");
        resources.write("sw.js.gz", "compressed worker");
        resources.write("photo.ico", "icon");
        // One byte above ASCII, under both spellings of the extension: whether it comes back
        // converted shows how the extension was matched.
        resources.write("readme.nfo", "\xDB");
        resources.write("readme.NFO", "\xDB");
        resources.write("empty.txt", "");
        // The directory's name is these six characters, not two dots, so it is found just when the
        // target is left undecoded.
        resources.write("%2e%2e/secret.txt", "literal directory");
        std::string thousand;
        for (int i = 0; i < 1000; ++i) {
            // The byte at offset n is the digit n % 10, so a part of the file shows where it was
            // cut: offset 5 holds '5', offset 999 holds '9'.
            thousand += static_cast<char>('0' + i % 10);
        }
        resources.write("data.bin", thousand);
        server.setResourcePath(resources.path());
    }

    struct Answer {
        int status;
        std::string output;
        HttpHeaders headers;

        std::string header(const std::string& name) const {
            for (const auto& [key, value] : headers) {
                if (key == name) {
                    return value;
                }
            }
            return "<none>";
        }
    };

    // The target goes in as written, with its query and escapes, and may be empty. No session is
    // set up: the last two arguments of handleRequest are null. The status is its return value,
    // while the body and headers are filled in through references.
    Answer get(const std::string& target, const std::map<std::string, std::string>& requestHeaders = {},
               const std::string& method = "GET") {
        HttpRequest request;
        request.set_method(method);
        request.set_uri(target);
        for (const auto& [name, value] : requestHeaders) {
            request.append_header(name, value);
        }
        Answer answer;
        answer.status = server.handleRequest(request, answer.output, answer.headers, nullptr, nullptr);
        return answer;
    }

    // Declared before the server, so it is destroyed after it: the directory object outlives the
    // server that reads from it.
    vesk::test::TempDirectory resources;
    FileServer server;
};

TEST_F(FileServerTest, RootWithHtmlAcceptGivesUncachedIndex) {
    const auto answer = get("/", {{"Accept", "text/html,application/xhtml+xml"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.output, "<html>index</html>");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");

    // A route that matches no file gives the index too, and the header's name counts in lower case
    // as well.
    EXPECT_EQ(get("/some/app/route", {{"accept", "text/html"}}).output, "<html>index</html>");
}

TEST_F(FileServerTest, PathsWithoutExtensionAndNoHtmlAcceptAreRefused) {
    // The two requests differ only in Content-Type: a JSON one turns the 404 with its hint about
    // Accept into a 406 that points to the API.
    const auto json = get("/", {{"Accept", "application/json"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(json.status, 406);
    EXPECT_EQ(json.output, "File server won't serve JSON files. Did you mean \"/api/\" instead?");

    const auto other = get("/", {{"Accept", "application/json"}});
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.output, "Invalid file path (hint: use \"Accept: text/html\" if you want index.html)");
}

TEST_F(FileServerTest, ScriptsAreServedCompressedWhenTheClientTakesGzip) {
    const auto compressed = get("/main.js", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.output, "compressed script");
    EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
    // The type is that of the script asked for, not of the .gz file that was read; the compression
    // is told by Content-Encoding alone.
    EXPECT_EQ(compressed.header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(compressed.header("Cache-Control"), "max-age=31536000");

    const auto plain = get("/main.js", {{"Accept-Encoding", "deflate"}});
    EXPECT_EQ(plain.output, "plain script");
    EXPECT_EQ(plain.header("Content-Encoding"), "<none>");
}

// Both forms of a script are kept for a year: a cache between the daemon and its clients must
// not hand the compressed one to a client that cannot take it, nor the other way round.
TEST_F(FileServerTest, ScriptAnswersNameTheHeaderTheyVaryBy) {
    EXPECT_EQ(get("/main.js", {{"Accept-Encoding", "gzip"}}).header("Vary"), "Accept-Encoding");
    EXPECT_EQ(get("/main.js").header("Vary"), "Accept-Encoding");
    EXPECT_EQ(get("/sw.js", {{"Accept-Encoding", "gzip"}}).header("Vary"), "Accept-Encoding");
    // The icon and the index have a single form whatever Accept-Encoding says, so they carry no
    // Vary even when the client takes gzip.
    EXPECT_EQ(get("/photo.ico", {{"Accept-Encoding", "gzip"}}).header("Vary"), "<none>");
    EXPECT_EQ(get("/", {{"Accept", "text/html"}, {"Accept-Encoding", "gzip"}}).header("Vary"), "<none>");
}

TEST_F(FileServerTest, CacheRulesByTarget) {
    EXPECT_EQ(get("/sw.js").header("Cache-Control"), "<none>");
    // Every browser takes gzip: the worker must stay uncached when it is served compressed too.
    const auto worker = get("/sw.js", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(worker.output, "compressed worker");
    EXPECT_EQ(worker.header("Cache-Control"), "<none>");
    // Asked for by name, the index has no Cache-Control at all, unlike the "no-store" it gets when
    // it answers for "/".
    EXPECT_EQ(get("/index.html").header("Cache-Control"), "<none>");
    EXPECT_EQ(get("/photo.ico").header("Cache-Control"), "max-age=31536000");
    EXPECT_EQ(get("/photo.ico").header("Content-Type"), "image/x-icon");

    // The extension runs to the end of the target, query included.
    const auto versioned = get("/main.js?v=2", {{"Accept-Encoding", "gzip"}});
    // With "js?v=2" as its extension the target is no script, so main.js.gz is not tried, and no
    // file has that literal name.
    EXPECT_EQ(versioned.status, 404);
    EXPECT_EQ(versioned.header("Content-Encoding"), "<none>");
}

TEST_F(FileServerTest, TargetsThatClimbOrAreEncodedStayInside) {
    // "/a/..b" climbs nowhere, yet it is refused: two dots at the start of a longer name are
    // enough.
    for (const auto* target : {"/../secret", "/a/..b", ""}) {
        const auto answer = get(target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(answer.output, "Invalid resource path") << target;
    }

    // Nothing is percent-decoded: the encoded dots name a directory of that literal name.
    EXPECT_EQ(get("/%2e%2e/secret.txt").output, "literal directory");
    // The encoded slash separates nothing, so this asks for one oddly named file in the root,
    // which does not exist. The error repeats the target still encoded.
    const auto slash = get("/%2e%2e%2fsecret.txt");
    EXPECT_EQ(slash.status, 404);
    EXPECT_NE(slash.output.find("(/%2e%2e%2fsecret.txt)"), std::string::npos) << slash.output;
}

TEST_F(FileServerTest, ByteRanges) {
    // Both ends of a range are inclusive: 0-99 is 100 bytes, and 5-5 below is one.
    const auto first = get("/data.bin", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.output.size(), 100u);
    EXPECT_EQ(first.header("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(first.header("Accept-Ranges"), "bytes");

    const auto rest = get("/data.bin", {{"Range", "bytes=100-"}});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.output.size(), 900u);
    EXPECT_EQ(rest.output.front(), '0');
    EXPECT_EQ(rest.header("Content-Range"), "bytes 100-999/1000");

    const auto single = get("/data.bin", {{"Range", "bytes=5-5"}});
    EXPECT_EQ(single.status, 206);
    EXPECT_EQ(single.output, "5");
    EXPECT_EQ(single.header("Content-Range"), "bytes 5-5/1000");

    // A range that cannot be served as asked is ignored, and the whole file comes with 200 rather
    // than an error. The last offset is 999, so 0-1000 ends one byte too far and 1000- starts past
    // the end; the others are a list, a foreign unit and a reversed pair.
    for (const auto* range : {"bytes=0-1000", "bytes=1000-", "bytes=0-1,5-9", "items=0-5", "bytes=9-3"}) {
        const auto whole = get("/data.bin", {{"Range", range}});
        EXPECT_EQ(whole.status, 200) << range;
        EXPECT_EQ(whole.output.size(), 1000u) << range;
        EXPECT_EQ(whole.header("Content-Range"), "<none>") << range;
    }
}

TEST_F(FileServerTest, SuffixRangeServesTheEnd) {
    // A suffix counts from the end: 1000 - 100 = 900 is the first byte sent.
    const auto tail = get("/data.bin", {{"Range", "bytes=-100"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("Content-Range"), "bytes 900-999/1000");
    ASSERT_EQ(tail.output.size(), 100u);
    EXPECT_EQ(tail.output.front(), '0');
    EXPECT_EQ(tail.output.back(), '9');
}

// A media player asks for "bytes=N-" and goes on from where each answer ends.
TEST_F(FileServerTest, AnOpenRangeOfAFileLargerThanMemoryIsAnsweredInPieces) {
    // Sparse: stands for a film far larger than the memory an answer may take.
    const int64_t size = int64_t(2) << 40;
    resources.write("film.mkv", "");
    // truncate only sets the length, so the two tebibytes take up almost no disk space. It needs
    // the file to exist, hence the empty write before it.
    ASSERT_EQ(::truncate((resources.path() + "film.mkv").c_str(), size), 0);

    const auto piece = get("/film.mkv", {{"Range", "bytes=1000-"}});
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(piece.output.size(), static_cast<size_t>(FileServer::MAX_OPEN_RANGE_BYTES));
    // The last offset is start + length - 1, as ranges are inclusive. The total stays that of the
    // whole file, which tells the player that more follows.
    EXPECT_EQ(piece.header("Content-Range"), "bytes 1000-" + std::to_string(1000 + FileServer::MAX_OPEN_RANGE_BYTES - 1) +
                                                 "/" + std::to_string(size));
    EXPECT_EQ(piece.header("Content-Type"), "video/x-matroska");

    // With ten bytes left, fewer than the limit, the answer ends at the end of the file.
    const auto last = get("/film.mkv", {{"Range", "bytes=" + std::to_string(size - 10) + "-"}});
    EXPECT_EQ(last.status, 206);
    EXPECT_EQ(last.output.size(), 10u);
}

TEST_F(FileServerTest, OnlyRegularFilesAreServed) {
    // A FIFO with no writer would block an ordinary open for ever.
    ASSERT_EQ(::mkfifo((resources.path() + "/pipe.js").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((resources.path() + "/folder.css").c_str(), 0700), 0);
    for (const auto* target : {"/pipe.js", "/folder.css"}) {
        const auto answer = get(target);
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.output, std::string("Requested resource was not found (") + target + ")");
    }
    EXPECT_EQ(get("/main.js").status, 200) << "the server still answers";
}

TEST_F(FileServerTest, EmptyFileIgnoresItsRange) {
    // An empty file has no byte 0, so even "bytes=0-" starts past its end; the answer is a plain
    // 200 with no Content-Range.
    for (const auto* range : {"", "bytes=0-", "bytes=-5"}) {
        const auto answer = get("/empty.txt", {{"Range", range}});
        EXPECT_EQ(answer.status, 200) << range;
        EXPECT_EQ(answer.output, "") << range;
        EXPECT_EQ(answer.header("Content-Range"), "<none>") << range;
    }
}

TEST_F(FileServerTest, NfoFilesAreConvertedFromCp437) {
    const auto lower = get("/readme.nfo");
    // Byte DB is the full block in CP437, U+2588, which takes three bytes in UTF-8.
    EXPECT_EQ(lower.output, "\xE2\x96\x88");
    EXPECT_EQ(lower.header("Content-Type"), "text/x-nfo");

    // Extensions match by case: ".NFO" is neither converted nor given a type.
    const auto upper = get("/readme.NFO");
    EXPECT_EQ(upper.output, "\xDB");
    EXPECT_EQ(upper.header("Content-Type"), "<none>");
}

// A resumed download joins its ranges to what the whole answer gave: the ranges count bytes of
// the converted text, not of the file.
TEST_F(FileServerTest, RangesOfAnNfoFileAreOfItsConvertedText) {
    // The file has 13 bytes, its converted text 10 * 3 + 3 = 33.
    resources.write("art.nfo", std::string(10, '\xDB') + "end");
    const auto whole = get("/art.nfo");
    ASSERT_EQ(whole.status, 200);
    ASSERT_EQ(whole.output.size(), 33u);

    // Ten bytes are three blocks and the first byte of the fourth: a range may split a character,
    // and joining the two parts must restore it.
    const auto head = get("/art.nfo", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-9/33");
    const auto rest = get("/art.nfo", {{"Range", "bytes=10-"}});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.header("Content-Range"), "bytes 10-32/33");
    EXPECT_EQ(head.output + rest.output, whole.output);

    const auto tail = get("/art.nfo", {{"Range", "bytes=-3"}});
    EXPECT_EQ(tail.header("Content-Range"), "bytes 30-32/33");
    EXPECT_EQ(tail.output, "end");
    // Past the end of the file, but inside the text it gives.
    const auto middle = get("/art.nfo", {{"Range", "bytes=20-30"}});
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(middle.output, whole.output.substr(20, 11));
}

TEST_F(FileServerTest, MissingFilesNameTheTarget) {
    const auto answer = get("/missing.css");
    EXPECT_EQ(answer.status, 404);
    // Only the target in parentheses is checked, so the wording before it may change.
    EXPECT_NE(answer.output.find(" (/missing.css)"), std::string::npos) << answer.output;
}

TEST_F(FileServerTest, OnlyGetIsServedHere) {
    // The file exists, so the method alone causes the 404, and the text names no target. HEAD is
    // refused like the rest.
    for (const auto* method : {"DELETE", "PUT", "HEAD"}) {
        const auto answer = get("/index.html", {}, method);
        EXPECT_EQ(answer.status, 404) << method;
        EXPECT_EQ(answer.output, "Requested resource was not found") << method;
    }
}

TEST_F(FileServerTest, ProxyNeedsASession) {
    // get() sends no Authorization header and hands over no session, which is enough for the
    // static files above but not for the proxy.
    const auto answer = get("/proxy?url=http://127.0.0.1/");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.output, "Not authorized");
}

TEST(FileServerMimeTypes, ByExactExtension) {
    // value_or turns a missing type into an empty string, so a failure shows as a mismatch instead
    // of reading an empty optional.
    EXPECT_EQ(FileServer::mimeTypeForPath("a/b.docx").value_or(""),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    // Only what follows the last dot counts. Upper case, no extension and an unknown one all give
    // no value.
    EXPECT_EQ(FileServer::mimeTypeForPath("x.tar.gz").value_or(""), "application/x-gzip");
    EXPECT_FALSE(FileServer::mimeTypeForPath("PHOTO.JPG"));
    EXPECT_FALSE(FileServer::mimeTypeForPath("Makefile"));
    EXPECT_FALSE(FileServer::mimeTypeForPath("file.unknown"));
}

TEST(FileServerResourcePath, AlwaysEndsWithASeparator) {
    FileServer server;
    // Set without a trailing separator, the path is read back with one.
    server.setResourcePath("/tmp/web-resources");
    EXPECT_EQ(server.resourcePath(), "/tmp/web-resources/");
}

} // namespace
