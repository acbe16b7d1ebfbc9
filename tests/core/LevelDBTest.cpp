/*
 * Runs the LevelDB handler against real databases in a temporary directory, through opening,
 * repair, reads, writes, conditional removal, snapshots and statistics. The fixture builds a
 * handler, opens it and collects what the open tells the user in one Callbacks object, which the
 * tests then inspect. Faults come from two sides: files that a test writes or deletes between two
 * opens, and an environment whose flags a test switches. Handle lifetimes matter, since the
 * directory can be opened again only once the earlier handle is destroyed.
 */
#include <torvane/Exception.h>
#include <torvane/LevelDB.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::TempDirectory;

// Records what a database tells the user during open and repair.
struct Callbacks {
    struct Message {
        std::string text;
        bool isQuestion;
        bool isError;
    };

    // Steps and messages are kept in separate lists, so a test can count each but cannot tell how
    // the two were interleaved.
    std::vector<std::string> steps;
    std::vector<Message> messages;

    // The returned function captures this, so the Callbacks object must outlive each open that
    // uses it. Assigning a fresh Callbacks() to the object is fine, as its address stays the same.
    DbHandler::StepFunction step() {
        return [this](const std::string& text) { steps.push_back(text); };
    }
    DbHandler::MessageFunction message() {
        return [this](const std::string& text, bool isQuestion, bool isError) {
            messages.push_back({text, isQuestion, isError});
            // Questions and plain notices get the same answer, so no test here covers a user who
            // refuses.
            return true;
        };
    }
};

// Fails on command: reading CURRENT as corrupt, syncing any file as an input/output error, or
// killing the process as a repair writes its new descriptor (as the library's assertions can).
class FaultyEnv : public leveldb::EnvWrapper {
public:
    // EnvWrapper forwards whatever is not overridden to the default environment, so files and
    // locks are real ones.
    FaultyEnv() : EnvWrapper(leveldb::Env::Default()) {}

    // The flags are atomic because LevelDB may use the environment from its background thread
    // while the test thread switches them.
    std::atomic<bool> corruptCurrent{false};
    std::atomic<bool> failWrites{false};
    std::atomic<bool> dieWritingDescriptor{false};

    leveldb::Status NewSequentialFile(const std::string& name, leveldb::SequentialFile** result) override {
        // Paths arrive with their directory, so only the ending is compared. The length check
        // comes first because size() - 7 would wrap around for a shorter name.
        if (corruptCurrent && name.size() >= 7 && name.compare(name.size() - 7, 7, "CURRENT") == 0) {
            return leveldb::Status::Corruption("CURRENT is unreadable");
        }
        return target()->NewSequentialFile(name, result);
    }

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
        // LevelDB gives this ending to its temporary files. SIGKILL cannot be caught, so no
        // destructor runs and the directory stays as it was at that moment.
        if (dieWritingDescriptor && name.size() > 6 && name.compare(name.size() - 6, 6, ".dbtmp") == 0) {
            ::raise(SIGKILL);
        }
        // The inner call is evaluated as an argument, so *result already holds the real file when
        // wrap looks at it.
        return wrap(target()->NewWritableFile(name, result), result);
    }

    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override {
        return wrap(target()->NewAppendableFile(name, result), result);
    }

private:
    // Hands its calls to the real file, except that Sync can fail. Appended data still reaches the
    // file below while the fault lasts.
    class FaultyFile : public leveldb::WritableFile {
    public:
        FaultyFile(leveldb::WritableFile* base, std::atomic<bool>& fail) : base(base), fail(fail) {}
        leveldb::Status Append(const leveldb::Slice& data) override { return base->Append(data); }
        leveldb::Status Close() override { return base->Close(); }
        leveldb::Status Flush() override { return base->Flush(); }
        leveldb::Status Sync() override {
            // The flag is read at each call and not when the file is created, so a log opened
            // before the fault was switched on fails too.
            return fail ? leveldb::Status::IOError("disk unplugged") : base->Sync();
        }

    private:
        // Owns the real file: when the library deletes the wrapper, the file below goes with it.
        std::unique_ptr<leveldb::WritableFile> base;
        // Refers to the flag inside the environment, which must therefore outlive the files it
        // handed out. Tests declare the environment before the database for this reason.
        std::atomic<bool>& fail;
    };

    // Replaces the file only on success. After a failure there is no file to own, and the status
    // goes back unchanged.
    leveldb::Status wrap(leveldb::Status status, leveldb::WritableFile** result) {
        if (status.ok()) {
            *result = new FaultyFile(*result, failWrites);
        }
        return status;
    }
};

class LevelDBTest : public ::testing::Test {
protected:
    // Builds the handler without opening it, for tests that look at the state before an open or
    // expect the open to throw.
    std::unique_ptr<LevelDB> makeDb(leveldb::Env* env = nullptr) {
        return std::make_unique<LevelDB>(dir.file("FileIndex"), "File index", 1024 * 1024, 50, true, 65536, env);
    }

    // The messages of several opens in one test add up in callbacks, so a test that reopens sees
    // those of both unless it empties the record in between.
    std::unique_ptr<LevelDB> openDb(leveldb::Env* env = nullptr) {
        auto db = makeDb(env);
        db->open(callbacks.step(), callbacks.message());
        return db;
    }

    static void put(DbHandler& db, const std::string& key, const std::string& value) {
        db.put(key.data(), static_cast<uint32_t>(key.size()), value.data(), static_cast<uint32_t>(value.size()));
    }

    static bool get(DbHandler& db, const std::string& key, std::string& value) {
        // The bytes are copied while the loader runs, so nothing depends on how long the pointer
        // stays valid. For a missing key the loader is not called, and value keeps its old
        // content.
        return db.get(key.data(), static_cast<uint32_t>(key.size()), 0, [&](const void* data, uint32_t length) {
            value.assign(static_cast<const char*>(data), length);
            return true;
        });
    }

    static bool hasKey(DbHandler& db, const std::string& key) {
        return db.hasKey(key.data(), static_cast<uint32_t>(key.size()));
    }

    // As a fixture member it outlives the handles that the tests hold in local variables.
    TempDirectory dir;
    Callbacks callbacks;
};

TEST_F(LevelDBTest, PathEndsWithSeparatorAndRepairFlagLivesInside) {
    auto db = makeDb();
    // The constructor was given the path without the separator, and no open is needed for either
    // path.
    EXPECT_EQ(dir.file("FileIndex/"), db->getPath());
    EXPECT_EQ(dir.file("FileIndex/REPAIR"), db->getRepairFlag());
}

TEST_F(LevelDBTest, StoresReadsAndRemovesValues) {
    auto db = openDb();
    put(*db, "/share/a.bin", "first");
    put(*db, "/share/a.bin", "second");

    std::string value;
    ASSERT_TRUE(get(*db, "/share/a.bin", value));
    EXPECT_EQ("second", value);
    EXPECT_TRUE(hasKey(*db, "/share/a.bin"));

    // The 12 is the length of the key, without a terminating zero.
    db->remove("/share/a.bin", 12);
    EXPECT_FALSE(hasKey(*db, "/share/a.bin"));
    // Removing what is not there succeeds.
    db->remove("/share/a.bin", 12);
}

TEST_F(LevelDBTest, MissingKeyIsNotLoadedAndThrowsNothing) {
    auto db = openDb();
    // A false result alone could also come from a loader that declined the value, so the call
    // itself is recorded.
    bool loaderCalled = false;
    EXPECT_FALSE(db->get("absent", 6, 41, [&](const void*, uint32_t) {
        loaderCalled = true;
        return true;
    }));
    EXPECT_FALSE(loaderCalled);
}

TEST_F(LevelDBTest, GetAnswersWhatTheLoaderSays) {
    auto db = openDb();
    put(*db, "key", "bad value");
    // The key exists, so false comes from the loader alone. A caller cannot tell a refused value
    // from a missing key by the result.
    EXPECT_FALSE(db->get("key", 3, 0, [](const void*, uint32_t) { return false; }));
}

TEST_F(LevelDBTest, QuickSizeUsesTheCountOfTheLastWalk) {
    auto db = openDb();
    EXPECT_EQ(0u, db->size(false));
    put(*db, "a", "1");
    // Nothing was counted yet (0 is unknown), so this walks.
    EXPECT_EQ(1u, db->size(false));
    // The walk above stored 1, so the quick answer stays 1 although there are now two entries.
    // Only size(true) walks again, finds 2 and stores that for the next quick call.
    put(*db, "b", "2");
    EXPECT_EQ(1u, db->size(false));
    EXPECT_EQ(2u, db->size(true));
    EXPECT_EQ(2u, db->size(false));
}

TEST_F(LevelDBTest, RemoveIfDropsMatchingEntriesTogether) {
    auto db = openDb();
    for (const auto* key : {"keep-1", "drop-1", "keep-2", "drop-2"}) {
        put(*db, key, "v");
    }

    db->remove_if([](const void*, uint32_t, const void*, uint32_t) { return false; });
    // Asks for a real walk, since a remembered count would not show a loss.
    EXPECT_EQ(4u, db->size(true));

    std::vector<std::string> seen;
    db->remove_if([&](const void* key, uint32_t keyLength, const void* value, uint32_t valueLength) {
        seen.emplace_back(static_cast<const char*>(key), keyLength);
        EXPECT_EQ("v", std::string(static_cast<const char*>(value), valueLength));
        return seen.back().compare(0, 4, "drop") == 0;
    });
    // Four entries are offered to the predicate, the two it drops included, and 4 - 2 = 2 remain.
    EXPECT_EQ(4u, seen.size());
    EXPECT_EQ(2u, db->size(true));
    EXPECT_TRUE(hasKey(*db, "keep-1"));
    EXPECT_FALSE(hasKey(*db, "drop-2"));
}

TEST_F(LevelDBTest, SnapshotsShowTheStateOfTheirMoment) {
    auto db = openDb();
    put(*db, "old", "1");
    // The caller owns the snapshot. Declared after db, it is destroyed first, while the database
    // it belongs to is still open.
    std::unique_ptr<DbSnapshot> snapshot(db->getSnapshot());
    ASSERT_NE(nullptr, snapshot);
    put(*db, "new", "2");

    EXPECT_EQ(1u, db->size(true, snapshot.get()));
    EXPECT_FALSE(db->hasKey("new", 3, snapshot.get()));

    int walked = 0;
    db->remove_if(
        [&](const void*, uint32_t, const void*, uint32_t) {
            // The predicate agrees to whatever it is shown, so the one call proves that the walk
            // itself leaves out "new".
            ++walked;
            return true;
        },
        snapshot.get());
    EXPECT_EQ(1, walked);
    // Only what the snapshot held is removed.
    EXPECT_TRUE(hasKey(*db, "new"));
    EXPECT_FALSE(hasKey(*db, "old"));
}

TEST_F(LevelDBTest, DataSurvivesReopening) {
    {
        // The scope destroys the first handle, which must give up the database before the second
        // open.
        auto db = openDb();
        put(*db, "persisted", "yes");
    }
    auto db = openDb();
    std::string value;
    ASSERT_TRUE(get(*db, "persisted", value));
    EXPECT_EQ("yes", value);
    EXPECT_TRUE(callbacks.messages.empty());
}

TEST_F(LevelDBTest, SecondHandleOnAnOpenDatabaseReportsAnotherInstance) {
    auto first = openDb();
    // LevelDB locks the directory even against a second open in the same process, so one process
    // is enough to play both instances.
    auto second = makeDb();
    try {
        second->open(callbacks.step(), callbacks.message());
        FAIL() << "the second open succeeded";
    } catch (const DbException& e) {
        // The exception carries no text of its own here; the explanation has gone to the user
        // through the message callback.
        EXPECT_EQ("", e.getError());
    }

    ASSERT_EQ(1u, callbacks.messages.size());
    const auto& message = callbacks.messages.front();
    EXPECT_FALSE(message.isQuestion);
    EXPECT_TRUE(message.isError);
    // Position 0 means that the text starts with these words. The detail that follows them comes
    // from the library and is not compared.
    EXPECT_EQ(0u, message.text.find("Failed to open file index: IO error: "));
    EXPECT_NE(std::string::npos,
              message.text.find("\r\n\r\nMake sure that there isn't another instance of Rozuvoro using the same "
                                "settings directory and that the directory " +
                                dir.file("FileIndex/") + " is accessible. Rozuvoro will now exit."));
    // No repair is tried on a database that another instance holds.
    EXPECT_TRUE(callbacks.steps.empty());
}

// A repair moves the logs and the descriptor of the database it rewrites: run on the database of a
// running instance, it would lose that instance's later writes at its next start.
TEST_F(LevelDBTest, RequestedRepairWaitsWhileAnotherInstanceHoldsTheDatabase) {
    auto first = openDb();
    put(*first, "before", "1");
    dir.write("FileIndex/REPAIR", "");

    auto second = makeDb();
    EXPECT_THROW(second->open(callbacks.step(), callbacks.message()), DbException);
    EXPECT_TRUE(callbacks.steps.empty());
    ASSERT_EQ(1u, callbacks.messages.size());
    EXPECT_NE(std::string::npos, callbacks.messages.front().text.find("another instance"));
    // The request stands for the start that finds the database free.
    EXPECT_TRUE(std::ifstream(dir.file("FileIndex/REPAIR")).good());

    // The first handle must still work after the refused repair, and this later write has to
    // survive the repair that the third open makes.
    put(*first, "after", "2");
    first.reset();
    second.reset();
    // Starts the record anew, so the single step expected below belongs to the last open alone.
    callbacks = Callbacks();
    auto reopened = openDb();
    EXPECT_EQ(std::vector<std::string>{"Repairing file index"}, callbacks.steps);
    EXPECT_TRUE(hasKey(*reopened, "before"));
    EXPECT_TRUE(hasKey(*reopened, "after"));
}

TEST_F(LevelDBTest, RepairFlagRepairsBeforeOpeningAndIsConsumed) {
    {
        auto db = openDb();
        put(*db, "kept", "1");
    }
    dir.write("FileIndex/REPAIR", "");

    auto db = openDb();
    EXPECT_EQ(std::vector<std::string>{"Repairing file index"}, callbacks.steps);
    // A requested repair that succeeds gives one message, its result, without a report of a failed
    // open before it.
    ASSERT_EQ(1u, callbacks.messages.size());
    EXPECT_EQ("File index has been verified and repaired successfully. Detailed information about the process has "
              "been saved in " +
                  dir.file("FileIndex/repair.log"),
              callbacks.messages.front().text);
    EXPECT_FALSE(callbacks.messages.front().isError);

    // With the flag gone, the next start opens normally instead of repairing once more.
    EXPECT_FALSE(std::ifstream(dir.file("FileIndex/REPAIR")).good());
    EXPECT_TRUE(std::ifstream(dir.file("FileIndex/repair.log")).good());
    EXPECT_TRUE(hasKey(*db, "kept"));
}

TEST_F(LevelDBTest, DamagedDatabaseIsRepairedAutomatically) {
    {
        auto db = openDb();
        put(*db, "kept", "1");
    }
    // CURRENT names the descriptor in use and has to end with a newline. Without one LevelDB
    // reports corruption, which is what sets off the repair.
    dir.write("FileIndex/CURRENT", "garbage without a line end");

    auto db = openDb();
    ASSERT_EQ(2u, callbacks.messages.size());
    EXPECT_EQ(0u, callbacks.messages[0].text.find("Failed to open file index: Corruption: "));
    EXPECT_NE(std::string::npos,
              callbacks.messages[0].text.find("\r\n\r\nRozuvoro will now attempt to repair it automatically."));
    // Neither a question nor an error: the user is only informed, and the start goes on.
    EXPECT_FALSE(callbacks.messages[0].isQuestion);
    EXPECT_FALSE(callbacks.messages[0].isError);
    EXPECT_EQ(std::vector<std::string>{"Repairing file index"}, callbacks.steps);
    EXPECT_TRUE(hasKey(*db, "kept"));
}

// Created anew over them, the library would start empty and delete the tables as obsolete.
TEST_F(LevelDBTest, DatabaseThatLostItsCurrentFileIsRepairedNotEmptied) {
    {
        auto db = openDb();
        // After compact the hundred entries lie in tables, while "logged" is written later and
        // stands in the log. The repair has to bring back both kinds.
        for (int i = 0; i < 100; ++i) {
            put(*db, "tabled-" + std::to_string(i), "1");
        }
        db->compact();
        put(*db, "logged", "2");
    }
    // remove returns false when there was nothing to delete, and the rest would then be testing an
    // intact database.
    ASSERT_TRUE(std::filesystem::remove(dir.file("FileIndex/CURRENT")));

    auto db = openDb();
    EXPECT_EQ(std::vector<std::string>{"Repairing file index"}, callbacks.steps);
    ASSERT_EQ(2u, callbacks.messages.size());
    EXPECT_EQ(0u, callbacks.messages[0].text.find("Failed to open file index: Corruption: "));
    EXPECT_NE(std::string::npos,
              callbacks.messages[0].text.find("\r\n\r\nRozuvoro will now attempt to repair it automatically."));
    EXPECT_TRUE(hasKey(*db, "tabled-0"));
    EXPECT_TRUE(hasKey(*db, "tabled-99"));
    EXPECT_TRUE(hasKey(*db, "logged"));
}

// What a start that ended before creating the database leaves, beside the repair's own log.
TEST_F(LevelDBTest, DirectoryWithoutRecordsGetsANewDatabaseQuietly) {
    // CURRENT is missing here as in a damaged database, but none of these files holds records, so
    // there is nothing to repair and nothing to tell the user.
    for (const auto* name : {"LOCK", "LOG", "LOG.old", "repair.log"}) {
        dir.write(std::string("FileIndex/") + name, "");
    }
    auto db = openDb();
    put(*db, "new", "1");
    EXPECT_TRUE(callbacks.steps.empty());
    EXPECT_TRUE(callbacks.messages.empty());
}

TEST_F(LevelDBTest, DatabaseThatStaysUnreadableAfterRepairEndsTheStartUp) {
    FaultyEnv env;
    { openDb(&env); }
    // Set once the database exists, so its files are in order and only reading CURRENT fails. A
    // repair rewrites the files but cannot cure that.
    env.corruptCurrent = true;

    auto db = makeDb(&env);
    EXPECT_THROW(db->open(callbacks.step(), callbacks.message()), DbException);
    // One step means one repair: the open is tried again after it, and its second failure is
    // final.
    EXPECT_EQ(1u, callbacks.steps.size());
    ASSERT_FALSE(callbacks.messages.empty());
    const auto& last = callbacks.messages.back();
    EXPECT_EQ("Failed to open file index: Corruption: CURRENT is unreadable\r\n\r\nRozuvoro will now exit.", last.text);
    EXPECT_TRUE(last.isError);
}

TEST_F(LevelDBTest, RequestedRepairIsNotRepeatedWhenTheOpenStillFails) {
    FaultyEnv env;
    { openDb(&env); }
    env.corruptCurrent = true;
    dir.write("FileIndex/REPAIR", "");

    auto db = makeDb(&env);
    EXPECT_THROW(db->open(callbacks.step(), callbacks.message()), DbException);
    EXPECT_EQ(1u, callbacks.steps.size());
    // The repair was already made on request, so the failure that follows must not announce
    // another.
    for (const auto& message : callbacks.messages) {
        EXPECT_EQ(std::string::npos, message.text.find("attempt to repair")) << message.text;
    }
    EXPECT_NE(std::string::npos, callbacks.messages.back().text.find("will now exit."));
    // The request is used up even though the open failed, so it does not return at the next start.
    EXPECT_FALSE(std::ifstream(dir.file("FileIndex/REPAIR")).good());
}

TEST_F(LevelDBTest, RepairThatKillsTheProcessIsNotRequestedAgain) {
    {
        auto db = openDb();
        put(*db, "kept", "1");
        // In a table, which a repair that dies leaves as it was.
        db->compact();
    }
    dir.write("FileIndex/REPAIR", "");

    // The repair runs in a child process because the kill signal would otherwise end the test
    // program. The scope above has closed the database, so the child finds it free.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FaultyEnv env;
        env.dieWritingDescriptor = true;
        auto db = makeDb(&env);
        // The child is meant to die inside this call. If the call returns, _exit ends the child
        // with status 0, and the parent's check for a signal fails.
        db->open(callbacks.step(), callbacks.message());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the repair finished";

    // The next start opens the database as it is instead of dying in the same repair again.
    EXPECT_FALSE(std::ifstream(dir.file("FileIndex/REPAIR")).good());
    auto db = openDb();
    EXPECT_TRUE(callbacks.steps.empty());
    EXPECT_TRUE(hasKey(*db, "kept"));
}

TEST_F(LevelDBTest, PersistentInputOutputErrorFailsAfterTenAttempts) {
    FaultyEnv env;
    auto db = openDb(&env);
    // Switched on after the open, which needs working files. The wrapped log then fails at its
    // next Sync.
    env.failWrites = true;

    try {
        put(*db, "key", "value");
        FAIL() << "the write succeeded";
    } catch (const DbException& e) {
        EXPECT_EQ("IO error: disk unplugged", e.getError());
    }
    env.failWrites = false;
    // A single put accounts for the ten errors, as each failed attempt is counted.
    EXPECT_NE(std::string::npos, db->getStats().find("\r\nI/O errors: 10\r\n"));
}

TEST_F(LevelDBTest, StatisticsListTheCounters) {
    auto db = openDb();
    put(*db, "a", "1");
    put(*db, "b", "2");
    std::string value;
    get(*db, "a", value);

    const auto stats = db->getStats();
    EXPECT_EQ(0u, stats.find("\r\n-=[ Stats for File index ]=-\n\n"));
    // Two puts and one get give the writes and reads, and 65536 / 1024 gives 64.00 KiB. The
    // comparison stops before the size on disk, which is not fixed.
    EXPECT_NE(std::string::npos,
              stats.find("\r\n\r\nTotal entries: 2\r\nTotal reads: 1\r\nTotal Writes: 2\r\nI/O errors: 0\r\n"
                         "Current block size: 64.00 KiB\r\nCurrent size on disk: "));
    EXPECT_EQ("\r\n", stats.substr(stats.size() - 2));
}

TEST_F(LevelDBTest, OperationsOnAnUnopenedDatabaseFailCleanly) {
    auto db = makeDb();
    // Without an open each operation fails in its own way: a write throws, a lookup says no and a
    // snapshot is null, so callers have to check the snapshot.
    EXPECT_THROW(put(*db, "a", "1"), DbException);
    EXPECT_FALSE(hasKey(*db, "a"));
    EXPECT_EQ(nullptr, db->getSnapshot());
}

} // namespace
} // namespace vesk
