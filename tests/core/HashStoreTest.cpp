/*
 * Drives HashStore against real leveldb databases in a temporary directory and checks both what
 * its lookups answer and which bytes reach the disk. The fixture opens one store per test; helpers
 * add entries through it, or close it, touch the raw databases or table files, and open it again.
 * That order matters because a database can be open in one place at a time. Later tests run
 * maintenance with usage callbacks, damage tables to provoke repairs, batch pending results, kill
 * a storing child process, and cut writes short. User-visible effects are read from the log that
 * the test environment collects.
 */
#include <torvane/Exception.h>
#include <torvane/HashStore.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include "support/ChildProcess.h"
#include "support/FileSizeLimit.h"
#include "support/HashTestEnvironment.h"
#include "support/TempDirectory.h"
#include "support/UndeletableDirectory.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using test::HashTestEnvironment;
using test::TempDirectory;

// Content is cut into blocks of 65536 bytes by default, one leaf each. Content that fits in one
// block therefore has a single leaf equal to the root, which decides whether its stored record
// carries leaves. The tree has no usable root before finalize.
TigerTree treeOf(const std::string& content, int64_t blockSize = 65536) {
    TigerTree tree(blockSize);
    tree.update(content.data(), content.size());
    tree.finalize();
    return tree;
}

// Decodes eight little-endian bytes by starting at the highest one and shifting down to the
// lowest. The cast to uint8_t keeps a byte such as 0xFE from being sign-extended over the others,
// and the sum is unsigned until the end, so FE FF FF FF FF FF FF FF comes out as -2.
int64_t readInt64(const std::string& bytes, size_t offset) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    }
    return static_cast<int64_t>(value);
}

class HashStoreTest : public ::testing::Test {
protected:
    void SetUp() override { openStore(); }

    // Also serves to reopen. The assignment destroys a store that is still there before load runs,
    // so the old one has let go of the databases when the new one opens them.
    void openStore() {
        store = std::make_unique<HashStore>(dir.path());
        store->load(environment.loader());
    }

    // Reaches a database past the store, which is closed for the time being.
    void withRawDatabase(const std::string& name, const std::function<void(leveldb::DB&)>& use) {
        // leveldb locks a database directory, so the store has to be gone before the raw open.
        // Results still pending in the store must reach the disk here too: some tests add a file
        // and read its raw record without flushing.
        store.reset();
        leveldb::DB* db = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), dir.file(name + "/"), &db).ok());
        use(*db);
        // The raw handle holds the same lock and must be released before the store can load again.
        delete db;
        openStore();
    }

    // A missing key fails the test and gives an empty string. The store is closed and reopened on
    // the way, so whatever a test checks through the store afterwards was read back from disk.
    std::string rawValue(const std::string& name, const std::string& key) {
        std::string value;
        withRawDatabase(name, [&](leveldb::DB& db) { EXPECT_TRUE(db.Get(leveldb::ReadOptions(), key, &value).ok()); });
        return value;
    }

    // Fills the file index with entries of the given count, compacts them into one table, flips a
    // byte of it at the position (a fraction of its size) and opens the store again on it.
    void damageFileIndex(int fileCount, double position);

    // Writes the bytes as given, past the store's own encoding, which is how malformed records get
    // into a database. An existing value under the key is replaced.
    void putRaw(const std::string& name, const std::string& key, const std::string& value) {
        withRawDatabase(name, [&](leveldb::DB& db) { ASSERT_TRUE(db.Put(leveldb::WriteOptions(), key, value).ok()); });
    }

    // Trees are keyed by the raw bytes of the root, not by its base32 text. The length is passed
    // explicitly because a root may contain zero bytes, where a plain C string would end.
    static std::string rootKey(const TTHValue& root) {
        return std::string(reinterpret_cast<const char*>(root.data), TTHValue::BYTES);
    }

    // A real file with a tree and an index entry matching it.
    HashedFile addSharedFile(const std::string& name, const std::string& content) {
        dir.write(name, content);
        const auto tree = treeOf(content);
        // The timestamp is made up from the length and is not the time of the file on disk:
        // "content" has 7 bytes and gets 1007. Tests that compare times rely on knowing this
        // value.
        HashedFile fileInfo(tree.getRoot(), 1000 + static_cast<int64_t>(content.size()),
                            static_cast<int64_t>(content.size()));
        // The result is only queued in the store's pending batch; a test that needs it in the
        // database must flush, close or reopen.
        store->addHashedFile(dir.file(name), tree, fileInfo, 0);
        return fileInfo;
    }

    // Members are destroyed in reverse order, so the store closes its databases before the
    // directory goes, and the environment outlives both. Keep this order when adding members.
    HashTestEnvironment environment;
    TempDirectory dir;
    std::unique_ptr<HashStore> store;
};

// Pins the layout on disk: a version byte, the timestamp in bytes 1 to 8, the root in bytes 9 to
// 32 and the size in bytes 33 to 40, thus 1 + 8 + 24 + 8 = 41. A change here would make existing
// databases unreadable.
TEST_F(HashStoreTest, FileIndexRecordIsFortyOneBytes) {
    TTHValue root;
    for (size_t i = 0; i < TTHValue::BYTES; ++i) {
        root.data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The timestamp has eight different bytes, so any other byte order shows up, and the negative
    // size shows that the sign survives.
    store->addFile("/share/Video.mkv", HashedFile(root, 0x0102030405060708LL, -2));

    const auto value = rawValue("FileIndex", "/share/Video.mkv");
    ASSERT_EQ(41u, value.size());
    EXPECT_EQ(1, value[0]);
    EXPECT_EQ("\x08\x07\x06\x05\x04\x03\x02\x01", value.substr(1, 8));
    EXPECT_EQ(0, std::memcmp(root.data, value.data() + 9, 24));
    EXPECT_EQ(-2, readInt64(value, 33));
    EXPECT_EQ("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", value.substr(33, 8));
}

TEST_F(HashStoreTest, PathsThatDifferOnlyInCaseAreSeparateEntries) {
    const auto lower = treeOf("lower");
    const auto upper = treeOf("UPPER");
    store->addFile("/share/a.bin", HashedFile(lower.getRoot(), 1, 5));
    store->addFile("/share/A.bin", HashedFile(upper.getRoot(), 2, 5));

    HashedFile found;
    ASSERT_TRUE(store->getFileInfo("/share/a.bin", found));
    EXPECT_EQ(lower.getRoot(), found.root);
    ASSERT_TRUE(store->getFileInfo("/share/A.bin", found));
    EXPECT_EQ(upper.getRoot(), found.root);
    // The directory part of a path is compared by case as well, not only the file name.
    EXPECT_FALSE(store->getFileInfo("/SHARE/a.bin", found));
}

// 10000 bytes fit in one block, so the only leaf is the root, which is already the key. The record
// is then just the version, file size and block size, 1 + 8 + 8 = 17 bytes, and loading has to put
// the single leaf back from the key.
TEST_F(HashStoreTest, SmallTreeIsStoredAsItsHeaderOnly) {
    const auto tree = treeOf(std::string(10000, 'x'));
    store->addTree(tree);

    const auto value = rawValue("HashData", rootKey(tree.getRoot()));
    ASSERT_EQ(17u, value.size());
    EXPECT_EQ(1, value[0]);
    EXPECT_EQ(10000, readInt64(value, 1));
    EXPECT_EQ(65536, readInt64(value, 9));

    TigerTree loaded;
    ASSERT_TRUE(store->getTree(tree.getRoot(), loaded));
    ASSERT_EQ(1u, loaded.getLeaves().size());
    EXPECT_EQ(tree.getRoot(), loaded.getLeaves().front());
    EXPECT_EQ(tree.getRoot(), loaded.getRoot());
    EXPECT_EQ(10000, loaded.getFileSize());

    // An empty file, registered without a tree, has block size 0.
    const TigerTree empty(0, 0, treeOf("").getRoot());
    // Block size 0 is valid together with file size 0. The same block size for a file that has
    // content is refused, as the malformed records below show.
    store->addTree(empty);
    ASSERT_TRUE(store->getTree(empty.getRoot(), loaded));
    EXPECT_EQ(0, loaded.getFileSize());
    EXPECT_EQ(0, loaded.getBlockSize());
}

TEST_F(HashStoreTest, LargeTreeKeepsItsLeavesAndIsVerifiedOnLoad) {
    const std::string content(200 * 1024 + 7, 'y');
    const auto tree = treeOf(content);
    // 200 * 1024 + 7 is 204807 bytes: three full blocks make 196608, and the remaining 8199 bytes
    // need a fourth leaf.
    ASSERT_EQ(4u, tree.getLeaves().size());
    store->addTree(tree);

    const auto value = rawValue("HashData", rootKey(tree.getRoot()));
    // The leaves follow the 17-byte header at 24 bytes each, so four of them make a record of 113
    // bytes.
    ASSERT_EQ(17u + 4 * 24, value.size());
    EXPECT_EQ(static_cast<int64_t>(content.size()), readInt64(value, 1));
    EXPECT_EQ(65536, readInt64(value, 9));
    const auto leaves = tree.getLeafData();
    EXPECT_EQ(0, std::memcmp(leaves.data(), value.data() + 17, leaves.size()));

    TigerTree loaded;
    ASSERT_TRUE(store->getTree(tree.getRoot(), loaded));
    EXPECT_EQ(tree.getLeaves(), loaded.getLeaves());
    EXPECT_EQ(tree.getRoot(), loaded.getRoot());
    EXPECT_EQ(65536, loaded.getBlockSize());
    EXPECT_TRUE(store->hasTree(tree.getRoot()));
    EXPECT_EQ(static_cast<int64_t>(content.size()), store->getRootInfo(tree.getRoot(), HashStore::FILE_SIZE));
    EXPECT_EQ(65536, store->getRootInfo(tree.getRoot(), HashStore::BLOCK_SIZE));
}

TEST_F(HashStoreTest, TreeWhoseLeavesDoNotGiveTheRootIsRefused) {
    const auto tree = treeOf(std::string(200 * 1024, 'z'));
    store->addTree(tree);
    auto value = rawValue("HashData", rootKey(tree.getRoot()));
    // Byte 17 is the first byte after the header and so belongs to the first leaf. Length, version
    // and sizes all remain valid, which leaves the comparison of the computed root with the key as
    // the only check that can notice the change.
    value[17] ^= 0x01;
    putRaw("HashData", rootKey(tree.getRoot()), value);

    TigerTree loaded;
    EXPECT_FALSE(store->getTree(tree.getRoot(), loaded));
    EXPECT_TRUE(environment.logged("Failed to load hash data for a TTH root " + tree.getRoot().toBase32() +
                                   ": Full tree does not match TTH root (consider verifying your databases by typing "
                                   "/verifydb)"));
}

TEST_F(HashStoreTest, MalformedTreeRecordsAreNotFound) {
    const auto tree = treeOf(std::string(200 * 1024, 'w'));
    const auto good = HashStore::toTreeRecord(tree);
    // The good record has 17 + 4 * 24 = 113 bytes for 204800 bytes of content. Some of these
    // records have a wrong length and others a plausible length with impossible header values, so
    // a length check alone would not refuse them all.
    const std::vector<std::string> malformed = {
        good.substr(0, 16),                       // shorter than the header
        "\x02" + good.substr(1),                  // unknown version
        good.substr(0, good.size() - 1),          // a leaf cut short
        good.substr(0, 9) + std::string(8, '\0') + good.substr(17),  // block size 0
        // The header alone is a single leaf: it cannot cover more than one block.
        good.substr(0, 17),
        good.substr(0, 9) + std::string(8, '\0'),
        good.substr(0, 1) + std::string(8, '\xff') + good.substr(9, 8),  // negative file size
    };
    for (const auto& value : malformed) {
        putRaw("HashData", rootKey(tree.getRoot()), value);
        TigerTree loaded;
        EXPECT_FALSE(store->getTree(tree.getRoot(), loaded)) << value.size();
    }
    // A record too short for its header must give 0 for the block size instead of a number read
    // from past its end.
    putRaw("HashData", rootKey(tree.getRoot()), good.substr(0, 16));
    EXPECT_EQ(0, store->getRootInfo(tree.getRoot(), HashStore::BLOCK_SIZE));
}

// A damaged record may name sizes near the largest number: the tree is still checked against its
// root and refused, without its block arithmetic running past the number range.
TEST_F(HashStoreTest, TreeRecordOfHugeSizesIsRefused) {
    const auto tree = treeOf(std::string(200 * 1024, 'v'));
    const auto good = HashStore::toTreeRecord(tree);
    // Builds a header with the version byte of the good record and both sizes in little-endian
    // order, the reverse of readInt64. The four real leaves are appended by the caller, so the
    // sizes are what makes the record wrong.
    const auto header = [&](int64_t fileSize, int64_t blockSize) {
        std::string record = good.substr(0, 1);
        for (const auto value : {fileSize, blockSize}) {
            for (int i = 0; i < 8; ++i)
                record.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
        }
        return record;
    };
    const int64_t largest = std::numeric_limits<int64_t>::max();
    // In the first pair two blocks of 2^61 cover 2^62 bytes and one byte is left for a third. In
    // the second, two blocks end at 2^63 + 2, beyond the largest int64_t of 2^63 - 1. In the
    // third, adding the block size to the file size to round up would overflow as well.
    const std::vector<std::pair<int64_t, int64_t>> sizes = {
        {(int64_t{1} << 62) + 1, int64_t{1} << 61},  // three blocks, the last past 2^62
        {largest, (int64_t{1} << 62) + 1},           // two blocks larger than half the range
        {largest, largest - 1},
    };
    for (const auto& [fileSize, blockSize] : sizes) {
        putRaw("HashData", rootKey(tree.getRoot()), header(fileSize, blockSize) + good.substr(17));
        TigerTree loaded;
        EXPECT_FALSE(store->getTree(tree.getRoot(), loaded)) << fileSize << " " << blockSize;
    }
}

TEST_F(HashStoreTest, InvalidFileIndexValuesCountAsMissing) {
    const auto good = HashStore::toFileIndexRecord(HashedFile(treeOf("a").getRoot(), 5, 1));
    // One byte too short, one byte too long, and a version that is not known. The record has a
    // fixed size, so a length other than 41 is refused even when the first 41 bytes are good.
    const std::vector<std::string> invalid = {good.substr(0, 40), good + "x", "\x02" + good.substr(1)};
    for (const auto& value : invalid) {
        putRaw("FileIndex", "/share/a", value);
        HashedFile found;
        EXPECT_FALSE(store->getFileInfo("/share/a", found)) << value.size();
    }
    // Version 0 must still be read, with the same layout as version 1. Tightening the check to
    // version 1 alone would lose these entries.
    putRaw("FileIndex", "/share/a", std::string(1, '\0') + good.substr(1));
    HashedFile found;
    EXPECT_TRUE(store->getFileInfo("/share/a", found));
}

TEST_F(HashStoreTest, CheckTTHMatchesOnlyTheStoredTimeAndSize) {
    const auto stored = addSharedFile("a.bin", "content");

    // The timestamp and size passed in are the question and the root is the answer: checkTTH fills
    // it in when both agree with the stored entry. That is why each object here starts with an
    // empty root.
    HashedFile same(TTHValue(), stored.timestamp, stored.size);
    EXPECT_TRUE(store->checkTTH(dir.file("a.bin"), same));
    EXPECT_EQ(stored.root, same.root);

    HashedFile touched(TTHValue(), stored.timestamp + 1, stored.size);
    EXPECT_FALSE(store->checkTTH(dir.file("a.bin"), touched));
    HashedFile resized(TTHValue(), stored.timestamp, stored.size + 1);
    EXPECT_FALSE(store->checkTTH(dir.file("a.bin"), resized));
    HashedFile unknown(TTHValue(), stored.timestamp, stored.size);
    EXPECT_FALSE(store->checkTTH(dir.file("b.bin"), unknown));
}

TEST_F(HashStoreTest, RenameMovesTheEntryToTheNewFile) {
    const auto stored = addSharedFile("old.bin", "same size");
    dir.write("new.bin", "same size");

    // Both files exist on disk. The store compares the size in the old entry with the size of the
    // new file, 9 bytes each, before it moves the entry.
    store->renameFile(dir.file("old.bin"), dir.file("new.bin"));
    HashedFile found;
    EXPECT_FALSE(store->getFileInfo(dir.file("old.bin"), found));
    ASSERT_TRUE(store->getFileInfo(dir.file("new.bin"), found));
    EXPECT_EQ(stored.root, found.root);
    EXPECT_EQ(stored.size, found.size);
    // The moved entry takes the time of the new file on disk, while the old one held the made-up
    // 1000 + 9 = 1009. Keeping the old time would make the next checkTTH for the new path fail.
    EXPECT_NE(stored.timestamp, found.timestamp);
}

TEST_F(HashStoreTest, RenameFailuresChangeNothing) {
    addSharedFile("old.bin", "12345");
    dir.write("other.bin", "123456");

    struct Case {
        std::string from;
        std::string to;
        std::string message;
    };
    // The first case has no entry to move. In the second the entry says 5 bytes and the target on
    // disk has 6, so the stored root cannot be the root of that file.
    const std::vector<Case> cases = {
        {dir.file("absent.bin"), dir.file("other.bin"),
         "Path " + dir.file("absent.bin") + " doesn't exist in hash database"},
        {dir.file("old.bin"), dir.file("other.bin"),
         "Size of " + dir.file("old.bin") + " (5) differs from the size of " + dir.file("other.bin") + "(6)"},
    };
    for (const auto& c : cases) {
        try {
            store->renameFile(c.from, c.to);
            ADD_FAILURE() << "renamed " << c.from;
        } catch (const HashException& e) {
            EXPECT_EQ(c.message, e.getError());
        }
    }
    try {
        store->renameFile(dir.file("old.bin"), dir.file("gone.bin"));
        ADD_FAILURE() << "renamed to a missing file";
    } catch (const HashException& e) {
        // Only the start of the message is compared, because the rest is the reason given by the
        // operating system.
        EXPECT_EQ(0u, e.getError().find("Could not open path " + dir.file("gone.bin") + ": "));
    }

    HashedFile found;
    EXPECT_TRUE(store->getFileInfo(dir.file("old.bin"), found));
    EXPECT_FALSE(store->getFileInfo(dir.file("other.bin"), found));
}

// Adds the two questions that maintenance asks: whether a path is still shared and whether a root
// is still queued. The tests answer them through two sets, so adding a file to the store without
// inserting its path into the set makes it an unused entry.
class HashStoreMaintenanceTest : public HashStoreTest {
protected:
    void SetUp() override {
        HashStoreTest::SetUp();
        // The callbacks look into the sets at the moment they are asked, so files shared after
        // this call count too. They capture the fixture, which outlives the store that holds them.
        // A store opened again later does not have them.
        store->setUsageChecks({[this](const std::string& path) { return shared.count(path) != 0; },
                               [this](const TTHValue& root) { return queued.count(root) != 0; }});
    }

    void share(const std::string& name, const std::string& content) {
        addSharedFile(name, content);
        shared.insert(dir.file(name));
    }

    std::set<std::string> shared;
    std::set<TTHValue> queued;
};

TEST_F(HashStoreMaintenanceTest, RemovesEntriesNoLongerSharedOrQueued) {
    share("kept.bin", "kept");
    addSharedFile("unshared.bin", "unshared");
    const auto queuedTree = treeOf("queued download");
    store->addTree(queuedTree);
    queued.insert(queuedTree.getRoot());

    // With false the trees are not loaded for checking; that is left to the verifying run.
    store->optimize(false);

    HashedFile found;
    EXPECT_TRUE(store->getFileInfo(dir.file("kept.bin"), found));
    EXPECT_FALSE(store->getFileInfo(dir.file("unshared.bin"), found));
    EXPECT_TRUE(store->hasTree(treeOf("kept").getRoot()));
    EXPECT_FALSE(store->hasTree(treeOf("unshared").getRoot()));
    EXPECT_TRUE(store->hasTree(queuedTree.getRoot()));

    // The whole log is compared, so order and wording both count. One of two file entries and one
    // of three trees go; the queued tree stays although no file entry refers to it.
    EXPECT_EQ((std::vector<std::string>{
                  "Hash database maintenance started...",
                  "Compacting file index...",
                  "Compacting hash data...",
                  "Hash database maintenance completed: 1 unused file entries and 1 unused tree entries have been "
                  "removed",
              }),
              environment.loggedTexts());
    // The compaction has taken care of the removed entry, so the count of removals since the last
    // one is back at 0.
    EXPECT_EQ(0, SettingsManager::getInstance()->getInt(SettingsManager::RemovedFiles));
}

// A file hashed while the maintenance walks the hash data, with the content of a tree that the
// walk judges unused by what it saw at its start, must keep its tree.
TEST_F(HashStoreMaintenanceTest, TreeStoredAgainWhileTheMaintenanceRunsIsKept) {
    addSharedFile("moved.bin", "moved content");
    const auto root = treeOf("moved content").getRoot();
    bool copied = false;
    // The second callback runs in the middle of the walk over the hash data, which lets the test
    // store the same tree at the worst moment without a second thread.
    store->setUsageChecks({[this](const std::string& path) { return shared.count(path) != 0; },
                           [&](const TTHValue& asked) {
                               // Asked about the tree of the unshared file: the file turns up
                               // elsewhere in the share and is hashed now.
                               if (asked == root && !copied) {
                                   // Set before the file is stored, so that being asked about this
                                   // root again does not hash the file a second time.
                                   copied = true;
                                   share("elsewhere/moved.bin", "moved content");
                                   // Without the flush the new result would only wait in the
                                   // batch. Written now, the tree is in the database under the
                                   // very key that the walk is about to judge.
                                   store->flushPending();
                               }
                               // The answer stays "not queued", so only the store's own notice of
                               // the newer write can save the tree.
                               return false;
                           }});

    store->optimize(false);

    ASSERT_TRUE(copied);
    HashedFile found;
    EXPECT_TRUE(store->getFileInfo(dir.file("elsewhere/moved.bin"), found));
    EXPECT_FALSE(store->getFileInfo(dir.file("moved.bin"), found));
    TigerTree tree;
    EXPECT_TRUE(store->getTree(root, tree));
}

// A changed file that the share has let go until it is hashed anew, hashed while the maintenance
// walks the file index, must keep its new entry: the walk judged the old one, by its path.
TEST_F(HashStoreMaintenanceTest, FileHashedAgainWhileTheMaintenanceRunsKeepsItsNewEntry) {
    addSharedFile("changed.bin", "old content");
    const auto path = dir.file("changed.bin");
    HashedFile rehashed;
    bool hashedAgain = false;
    store->setUsageChecks({[&](const std::string& asked) {
                               if (asked == path && !hashedAgain) {
                                   hashedAgain = true;
                                   // The old content has 11 bytes and the new one 12, so the
                                   // timestamps differ as well, 1011 against 1012. That lets the
                                   // checks at the end tell the new entry from the old one under
                                   // the same path.
                                   rehashed = addSharedFile("changed.bin", "new content!");
                                   store->flushPending();
                               }
                               // The share takes the file back once it hears that it was hashed.
                               return shared.count(asked) != 0;
                           },
                           [](const TTHValue&) { return false; }});

    // The path is still unshared when the callback answers, so the walk does judge the entry
    // unused. Removing by path alone at the end would take the new entry with it.
    store->optimize(false);

    ASSERT_TRUE(hashedAgain);
    HashedFile found;
    ASSERT_TRUE(store->getFileInfo(path, found));
    EXPECT_EQ(rehashed.root, found.root);
    EXPECT_EQ(rehashed.timestamp, found.timestamp);
    TigerTree tree;
    EXPECT_TRUE(store->getTree(rehashed.root, tree));
}

TEST_F(HashStoreMaintenanceTest, CountsRemovalsUntilCompactionIsDue) {
    for (int i = 0; i < 30; ++i) {
        share("file" + std::to_string(i), "content " + std::to_string(i));
    }
    addSharedFile("unshared.bin", "unshared");

    store->optimize(false);
    // One removal against 30 kept files is not yet worth a compaction.
    EXPECT_EQ(1, SettingsManager::getInstance()->getInt(SettingsManager::RemovedFiles));
    // The removals are remembered in the settings because the compaction was put off. With one
    // kept file and one removal, as in the earlier test, it was due at once.
    EXPECT_EQ(1, SettingsManager::getInstance()->getInt(SettingsManager::RemovedTrees));
    EXPECT_FALSE(environment.logged("Compacting file index..."));
    EXPECT_FALSE(environment.logged("Compacting hash data..."));

    environment.clearLog();
    store->optimize(false);
    EXPECT_TRUE(environment.logged("Hash database maintenance finished, no unused entries were found"));
    // A run that removes nothing leaves the count as it was, so removals add up over several runs
    // until a compaction is worth it.
    EXPECT_EQ(1, SettingsManager::getInstance()->getInt(SettingsManager::RemovedFiles));
}

// With no entries at all there is nothing to weigh removals against, and the compaction runs even
// when nothing was removed, on the first run and again on the second.
TEST_F(HashStoreMaintenanceTest, EmptyFileIndexIsCompactedEveryTime) {
    for (int run = 0; run < 2; ++run) {
        environment.clearLog();
        store->optimize(false);
        EXPECT_TRUE(environment.logged("Compacting file index..."));
        EXPECT_TRUE(environment.logged("Hash database maintenance finished, no unused entries were found"));
    }
}

TEST_F(HashStoreMaintenanceTest, SharedFilesWithoutTreeAreDroppedForRehashing) {
    share("kept.bin", "kept");
    dir.write("treeless.bin", "no tree stored");
    // addFile stores the index entry alone, with no tree. The size of 14 is the length of the
    // content and comes back in the logged total.
    store->addFile(dir.file("treeless.bin"), HashedFile(treeOf("no tree stored").getRoot(), 1, 14));
    shared.insert(dir.file("treeless.bin"));

    store->optimize(false);

    HashedFile found;
    // The entry goes although the path is shared: without a tree it is of no use, and with the
    // entry gone the file will be seen as not hashed.
    EXPECT_FALSE(store->getFileInfo(dir.file("treeless.bin"), found));
    EXPECT_TRUE(store->getFileInfo(dir.file("kept.bin"), found));
    EXPECT_TRUE(environment.logged("1 shared TTHs without a corresponding hash tree entry were found. It's recommended "
                                   "to refresh your share as those files (total of 14 B) must be rehashed if they are "
                                   "still shared"));
}

// An unshared copy goes as unused; it is not one of the shared files to rehash as well.
TEST_F(HashStoreMaintenanceTest, UnsharedCopyOfAFileWithoutTreeIsNotCountedForRehashing) {
    const auto root = treeOf("no tree stored").getRoot();
    // Both paths have the same root, so a search by root finds two entries for one missing tree.
    for (const auto& name : {"treeless.bin", "copy/treeless.bin"}) {
        dir.write(name, "no tree stored");
        store->addFile(dir.file(name), HashedFile(root, 1, 14));
    }
    shared.insert(dir.file("treeless.bin"));

    store->optimize(false);

    HashedFile found;
    EXPECT_FALSE(store->getFileInfo(dir.file("treeless.bin"), found));
    EXPECT_FALSE(store->getFileInfo(dir.file("copy/treeless.bin"), found));
    EXPECT_TRUE(environment.logged("Hash database maintenance completed: 1 unused file entries and 0 unused tree "
                                   "entries have been removed"));
    // The total is 14 B and not 28 B, since only the shared path counts here; the other one is in
    // the count of unused entries above.
    EXPECT_TRUE(environment.logged("1 shared TTHs without a corresponding hash tree entry were found. It's recommended "
                                   "to refresh your share as those files (total of 14 B) must be rehashed if they are "
                                   "still shared"));
}

// Damaged entries may name any size, and a hand-edited settings file any removal count: the run
// adds them up within range.
TEST_F(HashStoreMaintenanceTest, HugeSizesAndCountsAddUpWithinRange) {
    const int64_t largest = std::numeric_limits<int64_t>::max();
    // Each entry claims 2^63 - 1 bytes, so the plain sum of two would overflow. The expected
    // message shows the total held at that largest value.
    for (const auto& name : {"huge1.bin", "huge2.bin"}) {
        store->addFile(dir.file(name), HashedFile(treeOf(name).getRoot(), 1, largest));
        shared.insert(dir.file(name));
    }
    // Both counters start at the largest int, and the unshared file below adds one more removal to
    // each. A count that wrapped to a negative number would make the compactions look not due.
    SettingsManager::getInstance()->setInt(SettingsManager::RemovedFiles, std::numeric_limits<int>::max());
    SettingsManager::getInstance()->setInt(SettingsManager::RemovedTrees, std::numeric_limits<int>::max());
    addSharedFile("unshared.bin", "unshared");

    store->optimize(false);

    HashedFile found;
    EXPECT_FALSE(store->getFileInfo(dir.file("huge1.bin"), found));
    EXPECT_TRUE(environment.logged("2 shared TTHs without a corresponding hash tree entry were found. It's recommended "
                                   "to refresh your share as those files (total of " +
                                   Util::formatBytes(largest) + ") must be rehashed if they are still shared"));
    EXPECT_TRUE(environment.logged("Compacting file index..."));
    EXPECT_TRUE(environment.logged("Compacting hash data..."));
}

TEST_F(HashStoreMaintenanceTest, VerifyingRemovesTreesThatDoNotLoad) {
    share("broken.bin", std::string(200 * 1024, 'b'));
    const auto root = treeOf(std::string(200 * 1024, 'b')).getRoot();
    auto value = rawValue("HashData", rootKey(root));
    // Byte 20 lies in the first leaf, behind the 17-byte header, so the record still names its
    // 204800 bytes but no longer gives its root. The size in the message, 200.00 KiB, depends on
    // that.
    value[20] ^= 0x10;
    putRaw("HashData", rootKey(root), value);

    // Verifying loads the trees, which is what finds the damage: the record is present and its
    // header is well formed. The file entry that needs the tree is then removed too.
    store->optimize(true);

    EXPECT_FALSE(store->hasTree(root));
    HashedFile found;
    EXPECT_FALSE(store->getFileInfo(dir.file("broken.bin"), found));
    EXPECT_TRUE(environment.logged("There were 0 shared TTHs without a corresponding hash tree entry and 1 invalid tree "
                                   "entries that couldn't be loaded. It's recommended to refresh your share as those "
                                   "files (total of 200.00 KiB) must be rehashed if they are still shared"));
}

TEST_F(HashStoreTest, StatisticsOfEmptyDatabasesShowNoRemovals) {
    const auto stats = store->getDbStats();
    EXPECT_NE(std::string::npos, stats.find("-=[ Stats for File index ]=-"));
    EXPECT_NE(std::string::npos, stats.find("-=[ Stats for Hash data ]=-"));
    // With no entries the share of removals would be 0 divided by 0, so it has to be given as
    // zero. The checks for "nan" and "inf" below guard the other ratios in the text.
    EXPECT_NE(std::string::npos, stats.find("Deleted entries since last compaction: 0 (0.00%)\r\n\r\n"));
    EXPECT_NE(std::string::npos, stats.find("\n\nDisk block size: "));
    EXPECT_EQ(std::string::npos, stats.find("nan"));
    EXPECT_EQ(std::string::npos, stats.find("inf"));
}

TEST_F(HashStoreTest, StatisticsRelateRemovalsToEntries) {
    addSharedFile("a", "a");
    addSharedFile("b", "b");
    // One removal is set against two entries, hence 50.00%. Neither entry was flushed by the test,
    // so the statistics must take pending results into account.
    SettingsManager::getInstance()->setInt(SettingsManager::RemovedFiles, 1);
    EXPECT_NE(std::string::npos, store->getDbStats().find("Deleted entries since last compaction: 1 (50.00%)"));
}

TEST_F(HashStoreTest, ScheduledRepairRunsAtTheNextLoad) {
    EXPECT_FALSE(store->isRepairScheduled());
    store->scheduleRepair(true);
    EXPECT_TRUE(store->isRepairScheduled());
    store->scheduleRepair(false);
    EXPECT_FALSE(store->isRepairScheduled());

    store->scheduleRepair(true);
    // The repair is done by load, so the store is closed and loaded again. The request must be
    // gone afterwards, or each start would repair again.
    store.reset();
    openStore();
    EXPECT_FALSE(store->isRepairScheduled());
    EXPECT_EQ((std::vector<std::string>{"Repairing hash data", "Repairing file index"}), environment.steps());
}


// A home directory such as "/home/j.doe." gives such a configuration directory.
TEST_F(HashStoreTest, DatabasesLiveInAConfigurationDirectoryWhoseNameEndsInADot) {
    const auto configuration = dir.file("profile./");
    {
        // The inner scope closes this store, and with it the locks on the databases, before the
        // second one opens the same directory.
        HashStore dotted(configuration);
        ASSERT_NO_THROW(dotted.load(environment.loader()));
        dotted.addFile("/share/a.bin", HashedFile(TTHValue(), 1, 2));
    }
    EXPECT_TRUE(std::filesystem::exists(configuration + "FileIndex/CURRENT"));
    EXPECT_TRUE(std::filesystem::exists(configuration + "HashData/CURRENT"));
    // The directory must be used under its exact name; a final dot replaced by an underscore would
    // put the databases here.
    EXPECT_FALSE(std::filesystem::exists(dir.file("profile_")));

    HashStore reopened(configuration);
    reopened.load(environment.loader());
    HashedFile found;
    EXPECT_TRUE(reopened.getFileInfo("/share/a.bin", found));
}
TEST_F(HashStoreTest, DatabaseHeldElsewhereEndsTheLoad) {
    // The fixture's own store has the databases in this directory open, so the second one meets
    // the lock. The user has to get a message that names the cause before the exception ends the
    // start.
    HashStore second(dir.path());
    EXPECT_THROW(second.load(environment.loader()), AbortException);
    ASSERT_FALSE(environment.messages().empty());
    EXPECT_NE(std::string::npos, environment.messages().front().find("another instance"));
}

// Flips one byte of the first table file of a database (after compacting everything into tables).
void flipTableByte(const std::string& databaseDirectory, double position) {
    std::string table;
    for (const auto& entry : std::filesystem::directory_iterator(databaseDirectory)) {
        if (entry.path().extension() == ".ldb") {
            table = entry.path().string();
            break;
        }
    }
    ASSERT_FALSE(table.empty()) << "no table in " << databaseDirectory;
    std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto offset = static_cast<std::streamoff>(static_cast<double>(file.tellg()) * position);
    char byte = 0;
    file.seekg(offset);
    file.read(&byte, 1);
    // Flipping one bit always changes the byte, whatever it was, which writing a fixed value would
    // not.
    byte = static_cast<char>(byte ^ 0x10);
    // Reading has moved the file position on by one, so it is set back to hit the same byte. A
    // stream also needs a seek between reading and writing.
    file.seekp(offset);
    file.write(&byte, 1);
}

// The same number gives the same path in every process, which is what lets the kill test look up
// the entries that its child wrote.
std::string indexedPath(int i) {
    return "/share/some/longer/directory/name/file-" + std::to_string(i) + ".bin";
}

void HashStoreTest::damageFileIndex(int fileCount, double position) {
    for (int i = 0; i < fileCount; ++i) {
        // Time and size are both the number of the file, so a lookup can be checked against its
        // index without keeping a list.
        store->addFile(indexedPath(i), HashedFile(treeOf(std::to_string(i)).getRoot(), i, i));
    }
    withRawDatabase("FileIndex", [](leveldb::DB& db) { db.CompactRange(nullptr, nullptr); });
    // withRawDatabase has opened the store again, so it must be closed once more before the table
    // is changed under it.
    store.reset();
    flipTableByte(dir.file("FileIndex/"), position);
    // What is in the log after this comes from opening and using the damaged index.
    environment.clearLog();
    openStore();
}

TEST_F(HashStoreTest, DamagedFileIndexGivesFailedLookupsThatScheduleARepair) {
    constexpr int fileCount = 400;
    // In the data blocks, in the middle and among the index and filter blocks at the end.
    for (const double position : {0.02, 0.5, 0.97}) {
        SCOPED_TRACE(position);
        // The previous round left a repaired index behind, so each position starts from new
        // databases. The store must be closed before its directories are deleted.
        store.reset();
        std::filesystem::remove_all(dir.file("FileIndex"));
        std::filesystem::remove_all(dir.file("HashData"));
        openStore();
        damageFileIndex(fileCount, position);

        int missing = 0;
        for (int i = 0; i < fileCount; ++i) {
            HashedFile found;
            // Damage may make an entry missing but never wrong: whichever entries are still found
            // must have the right root and size. How many are missing depends on the block that
            // was hit.
            if (!store->getFileInfo(indexedPath(i), found)) {
                ++missing;
                continue;
            }
            EXPECT_EQ(treeOf(std::to_string(i)).getRoot(), found.root) << indexedPath(i);
            EXPECT_EQ(i, found.size);
        }
        EXPECT_GT(missing, 0);
        EXPECT_TRUE(environment.loggedStartsWith("Failed to read from file index: Corruption: "));
        EXPECT_EQ(LogMessage::SEV_ERROR, environment.severityOf("Failed to read from file index: "));
        EXPECT_TRUE(store->isRepairScheduled());

        // The repair at the next start leaves only entries that read back right.
        store.reset();
        environment.clearLog();
        openStore();
        EXPECT_FALSE(store->isRepairScheduled());
        for (int i = 0; i < fileCount; ++i) {
            HashedFile found;
            // A repair may drop entries that it cannot recover, so missing ones are accepted here.
            // Their files can be hashed again, while a wrong root would go unnoticed.
            if (store->getFileInfo(indexedPath(i), found)) {
                EXPECT_EQ(treeOf(std::to_string(i)).getRoot(), found.root) << indexedPath(i);
            }
        }
        EXPECT_FALSE(environment.loggedStartsWith("Failed to read from "));
    }
}

// A compaction that meets a damaged block leaves the database refusing every write, while the
// lookups may never touch that block.
TEST_F(HashStoreTest, DamagedFileIndexThatRefusesWritesSchedulesARepair) {
    constexpr int fileCount = 400;
    damageFileIndex(fileCount, 0.5);
    // Newer entries of the same paths make the compaction merge them with the damaged table.
    for (int i = 0; i < fileCount; ++i) {
        store->addFile(indexedPath(i), HashedFile(treeOf(std::to_string(i)).getRoot(), i + 1, i));
    }
    // The failed compaction does not throw here; it shows in the next write, which the store has
    // to refuse with an exception and answer with a repair request.
    store->compact();

    EXPECT_THROW(store->addFile("/share/new.bin", HashedFile(TTHValue(), 1, 1)), HashException);
    EXPECT_TRUE(store->isRepairScheduled());

    // Repaired at the next start, the index takes writes again after the same compaction.
    store.reset();
    openStore();
    EXPECT_FALSE(store->isRepairScheduled());
    for (int i = 0; i < fileCount; ++i) {
        // The times go up with each pass, so file 5 is written with 5, then 6, then 7. The records
        // are thus newer versions of the same keys, and the compaction has to merge them with the
        // repaired table.
        store->addFile(indexedPath(i), HashedFile(treeOf(std::to_string(i)).getRoot(), i + 2, i));
    }
    store->compact();
    EXPECT_NO_THROW(store->addFile("/share/new.bin", HashedFile(TTHValue(), 1, 1)));
}

// A database directory that takes no new files (a file system gone read-only after disk errors)
// cannot hold the repair request: the user is told, and the other database still gets its own.
TEST_F(HashStoreTest, RepairRequestThatCannotBeWrittenIsReported) {
    constexpr int fileCount = 400;
    damageFileIndex(fileCount, 0.5);
    {
        // The lock lasts to the end of this scope, so the directory can be cleaned up afterwards.
        // Where the platform or the user's rights do not allow it, the test is skipped instead of
        // failing.
        test::UndeletableDirectory locked(dir.file("FileIndex"));
        if (!locked.active()) {
            GTEST_SKIP() << "cannot lock a directory here";
        }
        // The failure for the first database is reported only after the second has been tried,
        // which the flag in HashData shows.
        EXPECT_THROW(store->scheduleRepair(true), FileException);
        EXPECT_TRUE(Util::fileExists(dir.file("HashData/REPAIR")));
        // Takes back the flag just written for the hash data, so the one found at the end can only
        // come from the failed lookups below.
        store->scheduleRepair(false);

        for (int i = 0; i < fileCount; ++i) {
            HashedFile found;
            // The answer does not matter; going through the paths makes some lookup read the
            // damaged block, which triggers the request. This request is made on the store's own
            // account, so its failure is logged and not thrown.
            store->getFileInfo(indexedPath(i), found);
        }
        EXPECT_TRUE(environment.loggedStartsWith("Failed to read from file index: Corruption: "));
        EXPECT_TRUE(environment.loggedStartsWith(dir.file("FileIndex/REPAIR") + ": "));
        EXPECT_EQ(LogMessage::SEV_ERROR, environment.severityOf(dir.file("FileIndex/REPAIR") + ": "));
        // Only the hash data has its flag at this point, and that alone does not count as a
        // scheduled repair.
        EXPECT_FALSE(store->isRepairScheduled());
    }
    EXPECT_TRUE(Util::fileExists(dir.file("HashData/REPAIR")));
}

// A flag that is there already stands, even where it could not be written again (the file system
// went read-only after it was made): nothing is reported lost.
TEST_F(HashStoreTest, RepairRequestAlreadyMadeIsNotReportedLost) {
    // Makes the flags of both databases while they can still be written. The lock below then
    // covers the flag file itself, not its directory.
    store->scheduleRepair(true);
    test::UndeletableDirectory locked(dir.file("FileIndex/REPAIR"));
    if (!locked.active()) {
        GTEST_SKIP() << "cannot lock a file here";
    }
    EXPECT_NO_THROW(store->scheduleRepair(true));
    EXPECT_TRUE(store->isRepairScheduled());
}

TEST_F(HashStoreTest, PendingResultsAreSeenAndLandTogether) {
    const std::string content(200 * 1024, 'p');
    dir.write("pending.bin", content);
    const auto tree = treeOf(content);
    const HashedFile fileInfo(tree.getRoot(), 77, static_cast<int64_t>(content.size()));
    // The last argument is the time at which the result arrived, from which the age of the batch
    // is counted. Nothing has been written to the databases yet.
    store->addHashedFile(dir.file("pending.bin"), tree, fileInfo, 0);
    EXPECT_EQ(1u, store->getPendingCount());

    // Run three times: with the result still pending, after the flush, and after rawValue has
    // closed and reopened the store. The answers must be the same each time, so a caller need not
    // know where a result is.
    const auto expectStored = [&] {
        HashedFile found(TTHValue(), 77, fileInfo.size);
        EXPECT_TRUE(store->checkTTH(dir.file("pending.bin"), found));
        EXPECT_EQ(tree.getRoot(), found.root);
        TigerTree loaded;
        ASSERT_TRUE(store->getTree(tree.getRoot(), loaded));
        EXPECT_EQ(tree.getLeaves(), loaded.getLeaves());
        EXPECT_TRUE(store->hasTree(tree.getRoot()));
        EXPECT_EQ(fileInfo.size, store->getRootInfo(tree.getRoot(), HashStore::FILE_SIZE));
    };
    expectStored();

    store->flushPending();
    EXPECT_EQ(0u, store->getPendingCount());
    expectStored();
    EXPECT_EQ(41u, rawValue("FileIndex", dir.file("pending.bin")).size());
    expectStored();
}

TEST_F(HashStoreTest, BatchIsDueWhenFullOrOldEnough) {
    // With nothing pending no flush is due, however late the time.
    EXPECT_FALSE(store->isFlushDue(1000000));
    store->addHashedFile("/share/first", treeOf("first"), HashedFile(treeOf("first").getRoot(), 1, 5), 1000);
    store->addHashedFile("/share/second", treeOf("second"), HashedFile(treeOf("second").getRoot(), 1, 6), 1200);
    // The age counts from the first result of the batch, added at 1000, not from the second at
    // 1200. At 1000 + FLUSH_DELAY_MS the second one is 200 ms short of the delay, yet the batch is
    // due.
    EXPECT_FALSE(store->isFlushDue(1000));
    EXPECT_FALSE(store->isFlushDue(1000 + HashStore::FLUSH_DELAY_MS - 1));
    EXPECT_TRUE(store->isFlushDue(1000 + HashStore::FLUSH_DELAY_MS));

    // A result for a path that is pending already replaces it.
    store->addHashedFile("/share/first", treeOf("first"), HashedFile(treeOf("first").getRoot(), 2, 5), 1000);
    EXPECT_EQ(2u, store->getPendingCount());
    // Two results are pending, so the loop adds FLUSH_FILE_COUNT - 2 more. The time stays at 1000,
    // which makes the age 0 and leaves the number of results as the only reason for a flush.
    for (size_t i = store->getPendingCount(); i < HashStore::FLUSH_FILE_COUNT; ++i) {
        EXPECT_FALSE(store->isFlushDue(1000)) << i;
        const auto name = "/share/" + std::to_string(i);
        store->addHashedFile(name, treeOf(name), HashedFile(treeOf(name).getRoot(), 1, 1), 1000);
    }
    EXPECT_TRUE(store->isFlushDue(1000));
    store->flushPending();
    EXPECT_FALSE(store->isFlushDue(1000000));
}

TEST_F(HashStoreTest, DirectWritesLandAfterThePendingResults) {
    const auto pendingThenRemoved = addSharedFile("removed.bin", "removed soon");
    store->addHashedFile(dir.file("removed.bin"), treeOf("removed soon"), pendingThenRemoved, 0);
    // If the removal went to the database while the result for this path stayed in the batch, the
    // later flush would bring the entry back. The same holds for the old path in the rename below.
    store->removeFile(dir.file("removed.bin"));

    const auto renamed = treeOf("same size");
    dir.write("old.bin", "same size");
    dir.write("new.bin", "same size");
    store->addHashedFile(dir.file("old.bin"), renamed, HashedFile(renamed.getRoot(), 1, 9), 0);
    // The entry to rename exists only in the batch so far, so the rename must see it there, and
    // its tree must still be stored.
    store->renameFile(dir.file("old.bin"), dir.file("new.bin"));

    const auto registered = treeOf("registered");
    store->addHashedFile("/share/registered", treeOf("hashed earlier"),
                         HashedFile(treeOf("hashed earlier").getRoot(), 1, 14), 0);
    // The direct entry is the newer one. Had the batch been written after it, the root of "hashed
    // earlier" would have replaced it.
    store->addFile("/share/registered", HashedFile(registered.getRoot(), 2, 10));
    EXPECT_EQ(0u, store->getPendingCount());

    // Everything is checked after a restart, so the answers come from what was written and in
    // which order, not from memory.
    store.reset();
    openStore();
    HashedFile found;
    EXPECT_FALSE(store->getFileInfo(dir.file("removed.bin"), found));
    EXPECT_FALSE(store->getFileInfo(dir.file("old.bin"), found));
    ASSERT_TRUE(store->getFileInfo(dir.file("new.bin"), found));
    EXPECT_EQ(renamed.getRoot(), found.root);
    EXPECT_TRUE(store->hasTree(renamed.getRoot()));
    ASSERT_TRUE(store->getFileInfo("/share/registered", found));
    EXPECT_EQ(registered.getRoot(), found.root);
}

TEST_F(HashStoreTest, ClosingWritesThePendingResults) {
    const auto fileInfo = addSharedFile("closed.bin", "written at close");
    // There is no flush before this, so the result is only in the batch. Closing has to write it,
    // or the file would need hashing again after each normal exit.
    store->closeDatabases();
    openStore();
    HashedFile found(TTHValue(), fileInfo.timestamp, fileInfo.size);
    EXPECT_TRUE(store->checkTTH(dir.file("closed.bin"), found));
    TigerTree tree;
    EXPECT_TRUE(store->getTree(fileInfo.root, tree));
}

constexpr int killTestContents = 700;
// The child is a new run of the test program and learns through the environment where to store and
// with which file number to go on.
const char* const killTestDirectory = "TORVANE_KILL_TEST_DIRECTORY";
const char* const killTestFirstFile = "TORVANE_KILL_TEST_FIRST_FILE";

// The trees of the kill test's files; file i has the content i % killTestContents, and every
// seventh content is long enough for a tree of several leaves.
const std::vector<TigerTree>& killTestTrees() {
    // Built once per process, since hashing is the costly part and the child should spend its time
    // storing. A long content is 153600 bytes plus digits, so three leaves. The digits keep
    // contents apart: 0 and 182 both use the letter 'a'.
    static const std::vector<TigerTree> trees = [] {
        std::vector<TigerTree> made;
        for (int i = 0; i < killTestContents; ++i) {
            made.push_back(treeOf(i % 7 == 0 ? std::string(150 * 1024, static_cast<char>('a' + i % 26)) +
                                                   std::to_string(i)
                                             : "small file " + std::to_string(i)));
        }
        return made;
    }();
    return trees;
}

// The store of the kill test, run by it as a process of its own that it kills. Says "stored N"
// once the files below N are stored.
TEST(HashStoreKillChild, DISABLED_StoresBatchesUntilKilled) {
    const char* directory = std::getenv(killTestDirectory);
    const char* first = std::getenv(killTestFirstFile);
    if (!directory || !first) {
        GTEST_SKIP() << "run by HashStoreTest.ProcessKilledWhileStoringLosesOnlyItsLastBatch";
    }
    HashTestEnvironment environment;
    const auto& trees = killTestTrees();
    HashStore store(directory);
    store.load(environment.loader());
    // There is no end condition: the loop stops when the parent kills the process.
    for (int i = std::atoi(first);; ++i) {
        const auto& tree = trees[i % killTestContents];
        store.addHashedFile(indexedPath(i), tree, HashedFile(tree.getRoot(), i, tree.getFileSize()), 0);
        // Results are added and checked at time 0, so the batch never ages and is written exactly
        // when it holds FLUSH_FILE_COUNT files. The parent relies on this batch size.
        if (store.isFlushDue(0)) {
            store.flushPending();
            // Printed only after the flush has returned, since the parent treats it as a promise
            // that files 0 to i are stored. std::endl pushes the line out at once, so it is not
            // lost in a buffer when the process is killed.
            std::cout << "stored " << i + 1 << std::endl;
        }
    }
}

// The highest count the child said it had stored.
int lastStoredCount(const std::string& output, int none) {
    int stored = none;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 7, "stored ") == 0) {
            stored = std::stoi(line.substr(7));
        }
    }
    return stored;
}

TEST_F(HashStoreTest, ProcessKilledWhileStoringLosesOnlyItsLastBatch) {
    const auto& trees = killTestTrees();
    // The child needs the databases in this directory, so the fixture's store must release them
    // first.
    store.reset();
    ::setenv(killTestDirectory, dir.path().c_str(), 1);

    int next = 0;
    for (int round = 0; round < 6; ++round) {
        ::setenv(killTestFirstFile, std::to_string(next).c_str(), 1);
        // Starts this same test program again through /proc, with a filter that selects only the
        // storing test.
        test::ChildProcess child("/proc/self/exe",
                                 {"--gtest_also_run_disabled_tests",
                                  "--gtest_filter=HashStoreKillChild.DISABLED_StoresBatchesUntilKilled"},
                                 true);
        // Once it has stored its first batch, killed at a different moment of its batches each round.
        ASSERT_TRUE(child.waitForOutput("stored ")) << "round " << round << ": " << child.output();
        // The waits are 7, 20, 33, 46, 59 and 72 ms, which spreads the kills over different points
        // of adding and writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + 13 * round));
        child.killNow();
        const int confirmed = lastStoredCount(child.output(), next);

        openStore();
        int indexed = 0;
        // A batch may have been written with the process killed before it could say so. At most
        // one can be in that state, so the search goes one batch past the confirmed count.
        for (int i = 0; i < confirmed + static_cast<int>(HashStore::FLUSH_FILE_COUNT); ++i) {
            const auto& tree = trees[i % killTestContents];
            HashedFile found;
            if (!store->getFileInfo(indexedPath(i), found)) {
                // Paths from the confirmed count on may be missing; one below it was promised and
                // must be there.
                EXPECT_GE(i, confirmed) << "round " << round << ": a stored batch was lost";
                continue;
            }
            ++indexed;
            EXPECT_EQ(tree.getRoot(), found.root) << indexedPath(i);
            TigerTree loaded;
            // An index entry without its tree would mean that the two were not written together or
            // in the wrong order.
            EXPECT_TRUE(store->getTree(found.root, loaded)) << "round " << round << ": no tree for " << indexedPath(i);
        }
        EXPECT_GE(indexed, confirmed) << "round " << round;
        EXPECT_FALSE(environment.loggedStartsWith("Failed to read from ")) << "round " << round;
        // Files are stored in order and the batch is there as a whole or not at all, so the number
        // found is also the number of the next file to store.
        next = indexed;
        store.reset();
    }
    ::unsetenv(killTestDirectory);
    ::unsetenv(killTestFirstFile);
}

// After closing, lookups answer "not found" while a write throws, because a caller must not take
// an entry for stored when it was not.
TEST_F(HashStoreTest, ClosedStoreFailsWithoutCrashing) {
    store->closeDatabases();
    EXPECT_THROW(store->addFile("/a", HashedFile()), HashException);
    HashedFile found;
    EXPECT_FALSE(store->getFileInfo("/a", found));
    TigerTree tree;
    EXPECT_FALSE(store->getTree(TTHValue(), tree));
}

// A write cut short by a full disk must not cost the entries written after it: each one answered
// as stored must be found at the next start. With room for a new log the writes go on; without room
// even for the records in memory, they are refused until the next start.
TEST_F(HashStoreTest, AWriteCutShortByAFullDiskLosesNoEntryAnsweredAsStored) {
    // Adds up the log files of the index, to which leveldb appends each write first. The size
    // gives the limit below a place in the middle of the next record.
    const auto fileIndexLogSize = [&] {
        uintmax_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("FileIndex"))) {
            if (entry.path().extension() == ".log") {
                total += std::filesystem::file_size(entry.path());
            }
        }
        return total;
    };
    // Turns the exception into an answer, which is what the store has promised for this path. The
    // check after the restart compares only against these answers.
    const auto tryAdd = [&](const std::string& path) {
        try {
            store->addFile(path, HashedFile(TTHValue(), 7, 7));
            return true;
        } catch (const HashException&) {
            return false;
        }
    };
    constexpr int count = 50;
    for (const bool roomForANewLog : {true, false}) {
        SCOPED_TRACE(roomForANewLog);
        std::vector<std::pair<std::string, bool>> written;
        const auto add = [&](const std::string& name) {
            // The flag becomes "1" or "0" in the path, so the entries of the second round do not
            // overwrite those of the first.
            const auto path = "/share/" + std::to_string(roomForANewLog) + "/" + name;
            written.emplace_back(path, tryAdd(path));
        };
        for (int i = 0; i < count; ++i) {
            add("before" + std::to_string(i));
        }
        {
            // 20 more bytes cannot hold a record whose path alone has over 200, so the append
            // stops partway, while a new log starting from nothing still has room. A limit of 1
            // byte leaves no room for any new file either. The limit ends with this scope.
            test::FileSizeLimit limit(roomForANewLog ? static_cast<rlim_t>(fileIndexLogSize() + 20) : 1);
            ASSERT_TRUE(limit.active);
            add("cut-" + std::string(200, 'x'));
        }
        // Each refused write is tried for half a second: one shows that they stay refused.
        for (int i = 0; i < (roomForANewLog ? count : 1); ++i) {
            add("after" + std::to_string(i));
        }

        store.reset();
        openStore();
        int stored = 0;
        for (const auto& [path, answeredStored] : written) {
            HashedFile found;
            // Only one direction is checked: an entry answered as stored must be found. One that
            // was refused may turn up or not.
            EXPECT_TRUE(!answeredStored || store->getFileInfo(path, found)) << path;
            stored += answeredStored;
        }
        // With room for a new log the cut write must succeed as well, so 50 before, 1 cut and 50
        // after make 101. Without it only the 50 from before count, as the cut write and the one
        // after it are refused.
        EXPECT_EQ(roomForANewLog ? 2 * count + 1 : count, stored);
    }
}

} // namespace
} // namespace vesk
