// Upload requests of a peer ($Get, $Send, $ADCGET, GET, GFI lines) against a small share of real
// files: no fault, every file upload reads a file of the share, every upload keeps to its file's
// size, and the connection ends with no upload left behind. The first byte chooses NMDC or ADC.
#include "support/FuzzEnvironment.h"
#include "support/UploadShare.h"

#include <torvane/StringTokenizer.h>
#include <torvane/Upload.h>
#include <torvane/UploadManager.h>
#include <torvane/UserConnection.h>

#include <cstdint>
#include <string>

namespace {

using vesk::UploadManager;
using vesk::fuzz::FuzzEnvironment;
using vesk::fuzz::uploadShare;

class UploadChecks : public vesk::UploadManagerListener {
public:
    void on(Starting, const vesk::Upload* upload) noexcept override {
        if (upload->getType() == vesk::Transfer::TYPE_FILE)
            FuzzEnvironment::require(uploadShare().realPaths.count(upload->getPath()) > 0,
                                     "a file upload reads a shared file");
        const auto& segment = upload->getSegment();
        FuzzEnvironment::require(segment.getStart() >= 0 && segment.getSize() >= 0 &&
                                     segment.getStart() <= upload->getFileSize() &&
                                     segment.getSize() <= upload->getFileSize() - segment.getStart(),
                                 "an upload keeps to its file");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& share = uploadShare();
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    UploadChecks checks;
    auto& uploads = *UploadManager::getInstance();
    uploads.addListener(&checks);
    {
        // A connection deletes itself when it fails, as the socket's last event.
        auto& connection = *new vesk::UserConnection(false);
        connection.setUser(share.peer.user);
        connection.setHubUrl(share.peer.hint);
        connection.setToken("fuzz");
        connection.setFlag(vesk::UserConnection::FLAG_UPLOAD);
        if (data[0] & 1)
            connection.setFlag(vesk::UserConnection::FLAG_NMDC);
        if (data[0] & 2)
            connection.setFlag(vesk::UserConnection::FLAG_SUPPORTS_MINISLOTS);
        uploads.addConnection(&connection);
        const vesk::StringTokenizer lines(input, '\n');
        for (const auto& line : lines.getTokens()) {
            connection.on(vesk::BufferedSocketListener::Line(), line);
            // Each transfer ends before the next line, its bytes sent, as the socket would end it.
            if (connection.getState() == vesk::UserConnection::STATE_RUNNING) {
                const auto* upload = static_cast<const vesk::Upload*>(connection.getTransfer());
                const auto sent = static_cast<size_t>(upload->getSegment().getSize());
                connection.on(vesk::BufferedSocketListener::BytesSent(), sent, sent);
                connection.on(vesk::BufferedSocketListener::TransmitDone());
            }
        }
        connection.on(vesk::BufferedSocketListener::Failed(), "closed");
    }
    FuzzEnvironment::require(uploads.getUploadCount() == 0, "no upload outlives its connection");
    uploads.removeListener(&checks);
    return 0;
}
