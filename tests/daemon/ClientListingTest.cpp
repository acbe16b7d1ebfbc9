/*
 * The test opens file lists in three ways and checks that each ends up loaded at the directory it
 * was opened at, with the Client registered as listener of DirectoryListingManager. An opener
 * returns a listing, loadedLocation waits until it is loaded and turns its current directory into
 * text, and that text is compared with the expected one.
 */
#include "Client.h"

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"

#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvaned {
namespace {

using vesk::DirectoryListing;
using vesk::DirectoryListingManager;
using vesk::DirectoryListingPtr;

// Both listed files share this hash, since the tests compare only paths and names.
const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// The base is the directory the content sits in: "/" for the full list, "/Music/" for the partial
// one, whose file element then needs no enclosing Directory.
std::string fileListing(const std::string& base, const std::string& content) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<FileListing Version=\"1\" Base=\"" + base +
           "\" BaseDate=\"1\" Generator=\"test\">" + content + "</FileListing>";
}

std::string musicDirectory() {
    return "<Directory Name=\"Music\"><File Name=\"song.mp3\" Size=\"10\" TTH=\"" + tth + "\"/></Directory>";
}

// The daemon's application object listens to the file-list manager as its start-up makes it do,
// over the real queue and manager; nothing else loads the listings these tests open.
class ClientListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment makes the list manager before the queue; this one listens to the queue.
        DirectoryListingManager::deleteInstance();
        // The client is added after this, since a listener on the deleted instance would hear
        // nothing from the new one.
        DirectoryListingManager::newInstance();
        lists().addListener(&client);
    }
    void TearDown() override {
        // The client is destroyed before env, being declared after it, so it must leave the
        // manager's listeners here.
        lists().removeListener(&client);
        for (const auto& [user, listing] : lists().getLists())
            lists().removeList(user);
    }

    static DirectoryListingManager& lists() { return *DirectoryListingManager::getInstance(); }

    std::string writeList(const std::string& xml) {
        const auto path = env.config.path() + "list.xml";
        // The File is a temporary, destroyed at the end of this statement and so before the path
        // is handed out.
        vesk::File(path, vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE).write(xml.data(), xml.size());
        return path;
    }

    // The listing's current directory once it has been loaded, with its file names.
    static std::string loadedLocation(const DirectoryListingPtr& listing) {
        // An opener may return before loading is done. Running out of time gives a text that
        // matches no expected value, so the case fails with a readable message.
        if (!vesk::test::eventually([&] { return listing->isLoaded(); }))
            return "not loaded";
        // The text is built inside the callback, so no pointer to the directory leaves it. Both
        // returns must have the same type for the lambda's return type to be deduced, hence the
        // explicit std::string.
        return listing->readCurrentLocation([](const DirectoryListing::LocationInfo& location) {
            if (!location.directory)
                return std::string("no location");
            auto text = location.directory->getAdcPath();
            for (const auto& file : location.directory->getFiles())
                text.append(" ").append(file->getName());
            return text;
        });
    }

    vesk::test::QueueTestEnvironment env;
    vesk::test::HubUserFactory hub;
    Client client{true};
};

TEST_F(ClientListingTest, EachNewListingIsLoadedWhereItWasOpened) {
    const auto alice = hub.join("alice");
    const vesk::HintedUser aliceOnHub(alice->getUser(), hub.client()->getHubUrl());
    const auto bob = hub.join("bob");
    const vesk::HintedUser bobOnHub(bob->getUser(), hub.client()->getHubUrl());
    const auto profile = vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);

    const struct {
        const char* name;
        // Kept as a function so that a list is opened only when the loop reaches its case.
        std::function<DirectoryListingPtr()> open;
        std::string expected;
    } cases[] = {
        {"a full list file", [&] { return lists().openLocalFileList(aliceOnHub, writeList(fileListing("/", musicDirectory())), "/Music/", false); },
         "/Music/ song.mp3"},
        {"the own list", [&] { return lists().openOwnList(profile, "/"); }, "/"},
        {"another user's first partial list",
         [&] {
             // The listing must be open before the event below is fired, which stands in for a
             // finished download: it carries the XML itself and the path it covers.
             const auto listing = lists().openRemoteFileList({bobOnHub, nullptr, "/"},
                                                             vesk::QueueItem::FLAG_PARTIAL_LIST | vesk::QueueItem::FLAG_CLIENT_VIEW);
             env.queue().fire(vesk::QueueManagerListener::PartialListFinished(), bobOnHub,
                              fileListing("/Music/", "<File Name=\"track.flac\" Size=\"5\" TTH=\"" + tth + "\"/>"),
                              std::string("/Music/"));
             return listing;
         },
         "/Music/ track.flac"},
    };
    for (const auto& c : cases) {
        const auto listing = c.open();
        // Stops the test on a null listing, which loadedLocation would dereference.
        ASSERT_TRUE(listing) << c.name;
        EXPECT_EQ(c.expected, loadedLocation(listing)) << c.name;
    }
}

} // namespace
} // namespace torvaned
