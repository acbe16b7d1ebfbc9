#include "webapi/api/ApiTestEnvironment.h"

#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"

#include <torvane/File.h>
#include <torvane/SearchManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiTestEnvironment;

namespace {

// The filesystem API of the real web server over a temporary directory.
class FilesystemApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.addUser("admin", "secret");
        token = env.login("admin", "secret")["auth_token"];
        files.write("b.txt", "twelve bytes");
        files.write("Sub/inner.mp3", "x");
        files.write(".hidden", "x");
        files.write(".hiddenDir/x", "x");
    }

    void TearDown() override { EXPECT_TRUE(env.endAllSessions()); }

    ApiTestEnvironment::Answer post(const std::string& path, const json& body) {
        return env.http("POST", "filesystem/" + path, body, ApiTestEnvironment::bearer(token));
    }

    // The listing sorted by name, as the directory's own order is not fixed.
    json listSorted(const json& body) {
        const auto answer = post("list_items", body);
        EXPECT_EQ(answer.status, 200) << answer.body;
        auto items = answer.body;
        std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
        return items;
    }

    ApiTestEnvironment env;
    // Gives files their content types.
    vesk::test::ScopedInstances<vesk::SearchManager> search;
    vesk::test::TempDirectory files;
    std::string token;
};

TEST_F(FilesystemApiTest, ListingSkipsHiddenEntries) {
    EXPECT_EQ(listSorted({{"path", files.path()}}),
              (json{{{"name", "Sub"}, {"type", {{"id", "directory"}, {"str", ""}}}},
                    {{"name", "b.txt"}, {"type", {{"id", "file"}, {"content_type", "document"}, {"str", "txt"}}},
                     {"size", 12}}}));
    EXPECT_EQ(listSorted({{"path", files.path()}, {"directories_only", true}}),
              (json{{{"name", "Sub"}, {"type", {{"id", "directory"}, {"str", ""}}}}}));
    EXPECT_EQ(listSorted({{"path", files.path()}, {"directories_only", nullptr}}).size(), 2u);
    EXPECT_EQ(listSorted({{"path", files.file("Sub/")}})[0]["type"]["content_type"], "audio");
}

TEST_F(FilesystemApiTest, ListingEmptyMissingAndUnreadableDirectories) {
    files.write("Empty/.keep", "");
    EXPECT_EQ(listSorted({{"path", files.file("Empty/")}}), json::array());

    for (const auto& path : {files.file("b.txt"), files.file("missing/")}) {
        const auto answer = post("list_items", {{"path", path}});
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(answer.body["message"], "Directory " + path + " doesn't exist");
    }

    if (::geteuid() != 0) {
        files.write("Closed/secret", "x");
        ASSERT_EQ(::chmod(files.file("Closed").c_str(), 0), 0);
        EXPECT_EQ(listSorted({{"path", files.file("Closed/")}}), json::array());
        ::chmod(files.file("Closed").c_str(), 0700);
    }
}

TEST_F(FilesystemApiTest, FieldErrors) {
    const json bodies[] = {json::object(), {{"path", ""}}, {{"path", 5}}, {{"path", files.path()}, {"directories_only", "x"}}};
    for (const auto& body : bodies) {
        EXPECT_EQ(post("list_items", body).status, 422) << body;
    }
    EXPECT_EQ(post("directory", json::object()).status, 422);
    EXPECT_EQ(post("disk_info", {{"paths", json::array()}}).status, 422);
    EXPECT_EQ(post("disk_info", json::object()).status, 422);
}

TEST_F(FilesystemApiTest, CreatingDirectories) {
    const auto nested = files.file("new/deeper/");
    EXPECT_EQ(post("directory", {{"path", nested}}).status, 204);
    EXPECT_TRUE(vesk::File::isDirectory(nested));

    const auto exists = post("directory", {{"path", nested}});
    EXPECT_EQ(exists.status, 400);
    EXPECT_EQ(exists.body["message"], "Directory exists");

    // Without a trailing separator the last name is still the directory asked for.
    EXPECT_EQ(post("directory", {{"path", files.file("plain")}}).status, 204);
    EXPECT_TRUE(vesk::File::isDirectory(files.file("plain/")));
    const auto unterminated = post("directory", {{"path", files.file("plain")}});
    EXPECT_EQ(unterminated.status, 400);
    EXPECT_EQ(unterminated.body["message"], "Directory exists");
    EXPECT_EQ(post("directory", {{"path", files.file("outer/inner")}}).status, 204);
    EXPECT_TRUE(vesk::File::isDirectory(files.file("outer/inner/")));

    const auto failed = post("directory", {{"path", files.file("b.txt/below/")}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body["message"].get<std::string>().rfind("Failed to create directory: ", 0), 0u) << failed.body;
}

// "x//" and "x/./" name x itself: made now, it must not be answered as one that existed.
TEST_F(FilesystemApiTest, APathEndingInAnEmptyOrDotNameCreatesTheDirectoryBeforeIt) {
    int count = 0;
    for (const auto* ending : {"//", "///", "/./", "/.", "/.//./"}) {
        const auto made = files.file("made" + std::to_string(++count) + ending);
        const auto first = post("directory", {{"path", made}});
        EXPECT_EQ(first.status, 204) << made << " " << first.body;
        const auto again = post("directory", {{"path", made}});
        EXPECT_EQ(again.status, 400) << made;
        EXPECT_EQ(again.body["message"], "Directory exists") << made;
        EXPECT_TRUE(vesk::File::isDirectory(files.file("made" + std::to_string(count) + "/"))) << made;
    }
}

// mkdir tells a file in the way by the same error as an existing directory.
TEST_F(FilesystemApiTest, AFileWhereTheDirectoryShouldBeIsNoExistingDirectory) {
    for (const auto& path : {files.file("b.txt"), files.file("b.txt/"), files.file("Sub/inner.mp3/")}) {
        const auto answer = post("directory", {{"path", path}});
        EXPECT_EQ(answer.status, 500) << path;
        EXPECT_EQ(answer.body["message"], "Failed to create directory: File exists") << path;
    }
    EXPECT_FALSE(vesk::File::isDirectory(files.file("b.txt/")));
}

TEST_F(FilesystemApiTest, DiskInfoOfExistingAndMissingPaths) {
    const auto answer = post("disk_info", {{"paths", {"/", "/no/such/path"}}});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body.size(), 2u);
    EXPECT_EQ(answer.body[0]["path"], "/");
    EXPECT_EQ(answer.body[1]["path"], "/no/such/path");
    EXPECT_GT(answer.body[0]["total_space"].get<int64_t>(), 0);
    EXPECT_EQ(answer.body[1]["total_space"], answer.body[0]["total_space"]);
}

// A mount point is named as often without its trailing separator as with it.
TEST_F(FilesystemApiTest, DiskInfoOfAMountPointWithoutItsSeparator) {
    const auto volumes = vesk::File::getVolumes();
    const auto rootTotal = vesk::File::getDiskInfo("/", volumes).totalSpace;
    const auto other = std::find_if(volumes.begin(), volumes.end(), [&](const std::string& volume) {
        return volume != "/" && vesk::File::getDiskInfo(volume, volumes).totalSpace != rootTotal;
    });
    if (other == volumes.end()) {
        GTEST_SKIP() << "no mounted volume differs from the root volume";
    }

    const auto bare = other->substr(0, other->size() - 1);
    const auto answer = post("disk_info", {{"paths", {bare}}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body[0]["path"], bare);
    EXPECT_EQ(answer.body[0]["total_space"], vesk::File::getDiskInfo(*other, volumes).totalSpace) << bare;
}

// A download directory is often a link to another disk; its space is that disk's, as the system
// itself tells for the path.
TEST_F(FilesystemApiTest, DiskInfoFollowsLinksAndParentNames) {
    const auto volumes = vesk::File::getVolumes();
    const auto rootTotal = vesk::File::getDiskInfo("/", volumes).totalSpace;
    const auto other = std::find_if(volumes.begin(), volumes.end(), [&](const std::string& volume) {
        const auto total = vesk::File::getDiskInfo(volume, volumes).totalSpace;
        return volume != "/" && total > 0 && total != rootTotal;
    });
    if (other == volumes.end()) {
        GTEST_SKIP() << "no mounted volume differs from the root volume";
    }
    ASSERT_EQ(::symlink(other->c_str(), files.file("elsewhere").c_str()), 0);

    const auto systemTotal = [](const std::string& path) {
        struct statvfs stats;
        EXPECT_EQ(::statvfs(path.c_str(), &stats), 0) << path;
        return static_cast<int64_t>(stats.f_blocks) * static_cast<int64_t>(stats.f_frsize);
    };
    const std::string paths[] = {files.file("elsewhere"), files.file("elsewhere/"), *other + "..",
                                 files.file("Sub/../elsewhere")};
    const auto answer = post("disk_info", {{"paths", paths}});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body.size(), std::size(paths));
    for (size_t i = 0; i < std::size(paths); ++i) {
        EXPECT_EQ(answer.body[i]["path"], paths[i]);
        EXPECT_EQ(answer.body[i]["total_space"], systemTotal(paths[i])) << paths[i];
    }

    // A session that may not browse gets the volume of the text alone, which tells nothing of
    // what exists.
    env.addUser("viewer", "secret", {"events_view"});
    const auto viewer = ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);
    const auto unresolved = env.http("POST", "filesystem/disk_info", {{"paths", paths}}, viewer);
    ASSERT_EQ(unresolved.status, 200);
    for (size_t i = 0; i < std::size(paths); ++i) {
        EXPECT_EQ(unresolved.body[i]["total_space"],
                  vesk::File::getDiskInfo(vesk::Util::ensureTrailingSlash(paths[i], '/'), volumes).totalSpace)
            << paths[i];
    }
}

// A request may name a path of megabytes: making its directories must not copy the path once for
// each of its names, nor try the longer ones once a name is too long.
TEST_F(FilesystemApiTest, CreatingAPathOfMegabytesFailsAtOnce) {
    const auto overlong = files.file(std::string(300, 'x'));
    std::string deep = overlong;
    while (deep.size() < 4 * 1024 * 1024) {
        deep += "/a";
    }
    const auto answer = post("directory", {{"path", deep}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body["message"], "Failed to create directory: File name too long");
    EXPECT_FALSE(vesk::File::isDirectory(overlong + "/"));
}

// Any session may ask for disk space, and a request may carry a path of megabytes: matching it to
// its volume must not take time growing with the square of its length.
TEST_F(FilesystemApiTest, DiskInfoOfAPathOfMegabytesIsAnsweredAtOnce) {
    env.addUser("viewer", "secret", {"events_view"});
    const auto viewer = ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);
    std::string deep;
    while (deep.size() < 4 * 1024 * 1024) {
        deep += "/a";
    }
    const auto answer = env.http("POST", "filesystem/disk_info", {{"paths", {deep + "/", deep}}}, viewer);
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body.size(), 2u);
    const auto rootTotal = vesk::File::getDiskInfo("/", vesk::File::getVolumes()).totalSpace;
    for (const auto& info : answer.body) {
        EXPECT_EQ(info["total_space"], rootTotal);
    }
    EXPECT_EQ(answer.body[1]["path"], deep);
}

} // namespace
