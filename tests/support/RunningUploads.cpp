/*
 * Gives the upload manager the wanted number of uploads, each on its own connection to a random
 * user and with a one-byte stream in memory, and reports every connection as failed at the end.
 */
#include "support/RunningUploads.h"

#include "support/TestUserConnection.h"

#include <torvane/CID.h>
#include <torvane/MemoryStreams.h>
#include <torvane/Upload.h>
#include <torvane/UploadManager.h>
#include <torvane/User.h>

#include <string>

namespace vesk::test {

RunningUploads::RunningUploads(int count) {
    for (int i = 0; i < count; ++i) {
        const HintedUser user(UserPtr(new User(CID::generate())), "adc://uploads.example:1511");
        connections.push_back(makeUserConnection(user, "upload" + std::to_string(i), UserConnection::FLAG_UPLOAD));
        UploadManager::getInstance()->addUpload(std::make_unique<Upload>(
            *connections.back(), "/upload", TTHValue(), std::make_unique<MemoryInputStream>(std::string("x"))));
    }
}

RunningUploads::~RunningUploads() {
    // The connections are destroyed only after this body, so the pointers passed are still valid.
    for (auto& connection : connections)
        UploadManager::getInstance()->on(UserConnectionListener::Failed(), connection.get(), "closed");
}

} // namespace vesk::test
