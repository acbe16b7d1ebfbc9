// The bundles that downloaders announce with UBD and report on with UBN.
#include "UploadManager.h"

#include "AdcCommand.h"
#include "ConnectionManager.h"
#include "Upload.h"
#include "UserConnection.h"
#include "Util.h"

namespace vesk {

namespace {

// A repeated parameter counts by its last occurrence.
std::string lastParam(const AdcCommand& command, const char* name) {
    std::vector<std::string> values;
    command.collectParams(name, 0, values);
    // A parameter that is absent comes back as an empty string, which the callers treat as missing
    // and readInt64 turns into 0.
    return values.empty() ? std::string() : values.back();
}

// Empty text, text without a leading number and numbers out of range all give 0, which the callers
// read as "no value": addBundle drops a bundle of size 0 and updateBundle keeps the old size.
// stoll stops at the first character that is not a digit, so "12x" gives 12.
int64_t readInt64(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// An unknown unit gives 0, which makes the whole product in readSpeed 0 and so counts as no speed.
// The letters are matched in lower case only.
double unitBytes(char unit) {
    switch (unit) {
    case 'k': return 1024;
    case 'm': return 1048576;
    case 'b': return 1;
    default: return 0;
    }
}

// 2^63, the first double past the range of a byte count.
constexpr double BYTE_COUNT_END = 9223372036854775808.0;

// "1.50k" and the like: a number and a unit letter; 0 when it is not that or no byte count holds it.
int64_t readSpeed(const std::string& text) {
    if (text.size() <= 2)
        return 0;
    // For "1.50k" the number part "1.50" times 1024 gives 1536 bytes.
    const double bytes = Util::toDouble(text.substr(0, text.size() - 1)) * unitBytes(text.back());
    // NaN fails both tests.
    return bytes > 0 && bytes < BYTE_COUNT_END ? static_cast<int64_t>(bytes) : 0;
}

} // namespace

// The flags are tried in this order and the first one found decides: a command carrying both AD
// and UD is only added, and one with none of the five is ignored.
void UploadManager::onUBD(const AdcCommand& command) {
    if (command.hasFlag("AD", 1)) {
        addBundle(command);
    } else if (command.hasFlag("CH", 1)) {
        changeBundle(command);
    } else if (command.hasFlag("UD", 1)) {
        updateBundle(command);
    } else if (command.hasFlag("FI", 1)) {
        finishBundle(command);
    } else if (command.hasFlag("RM", 1)) {
        removeBundleConnection(command);
    }
}

// Takes cs itself, so it must not be called with cs held. The shared pointer keeps the bundle
// alive after the lock is gone, but its changeable fields still have to be read under cs. An
// unknown token gives null.
UploadBundlePtr UploadManager::findBundle(const std::string& token) const {
    RLock l(cs);
    const auto found = bundles.find(token);
    return found == bundles.end() ? nullptr : found->second;
}

std::string UploadManager::getBundleToken(const Upload& upload) const {
    RLock l(cs);
    const auto& bundle = upload.getUploadBundle();
    return bundle ? bundle->getToken() : std::string();
}

// Makes a bundle from its token, name, size and one connection; without these, or with a size that
// is not positive, nothing happens. The bundle enters the map only when the connection can be tied
// to it, either through its upload or by name.
void UploadManager::addBundle(const AdcCommand& command) {
    const std::string token = lastParam(command, "BU");
    const std::string connectionToken = lastParam(command, "TO");
    const std::string name = lastParam(command, "NA");
    const int64_t size = readInt64(lastParam(command, "SI"));
    if (token.empty() || name.empty() || connectionToken.empty() || size <= 0)
        return;
    auto& tokens = ConnectionManager::getInstance()->tokens;
    if (!tokens.addToken(token, 0))
        return;
    if (findBundle(token)) {
        changeBundle(command);
        return;
    }
    const auto bundle = std::make_shared<UploadBundle>(name, token, size, command.hasFlag("SU", 1),
                                                       readInt64(lastParam(command, "DL")));
    if (attachToBundle(connectionToken, bundle)) {
        WLock l(cs);
        bundle->resolveTarget(name);
        bundles[token] = bundle;
        return;
    }
    // The connection has no upload yet, so the token is left with the connection and the bundle is
    // stored: addUpload later looks up the bundle its connection names and attaches the new
    // upload.
    if (ConnectionManager::getInstance()->setConnectionBundle(connectionToken, token)) {
        WLock l(cs);
        bundles[token] = bundle;
        return;
    }
    // Dropped: its token must not stay behind, or datagrams could fill the registry.
    tokens.removeToken(token);
}

// Attaches the upload of the connection, if it has one yet, and names the bundle on its connection.
bool UploadManager::attachToBundle(const std::string& connectionToken, const UploadBundlePtr& bundle) {
    // The search and the attachment share one exclusive section, so the upload found cannot be
    // deleted in between. findUpload covers delayed uploads too, so a connection between two
    // chunks also counts as having one.
    WLock l(cs);
    auto* upload = findUpload(connectionToken);
    if (!upload)
        return false;
    bundle->addUpload(upload);
    // The next upload on this connection reads the token in addUpload and joins the same bundle
    // without another command.
    upload->getUserConnection().setLastBundle(bundle->getToken());
    return true;
}

// Moves a connection to a bundle that is already known. Unlike addBundle it creates nothing, so an
// unknown token is dropped.
void UploadManager::changeBundle(const AdcCommand& command) {
    const std::string token = lastParam(command, "BU");
    const std::string connectionToken = lastParam(command, "TO");
    if (token.empty() || connectionToken.empty())
        return;
    const auto bundle = findBundle(token);
    if (!bundle)
        return;
    if (!attachToBundle(connectionToken, bundle))
        ConnectionManager::getInstance()->setConnectionBundle(connectionToken, token);
}

void UploadManager::updateBundle(const AdcCommand& command) {
    const std::string token = lastParam(command, "BU");
    if (token.empty())
        return;
    const auto bundle = findBundle(token);
    if (!bundle)
        return;
    // Copied under the lock: other commands and new uploads change the bundle on other threads.
    std::string target;
    int64_t size = 0;
    {
        WLock l(cs);
        // MU and SU switch the mode and end the command: a size or name sent along with them is
        // not read, and no update is announced.
        if (command.hasFlag("MU", 1)) {
            bundle->setSingleUser(false, 0);
            return;
        }
        if (command.hasFlag("SU", 1)) {
            bundle->setSingleUser(true, readInt64(lastParam(command, "DL")));
            return;
        }
        // A missing or non-positive size and a missing name leave the old values alone; the event
        // then carries whatever the bundle holds now.
        const int64_t newSize = readInt64(lastParam(command, "SI"));
        if (newSize > 0)
            bundle->setSize(newSize);
        const std::string name = lastParam(command, "NA");
        if (!name.empty())
            bundle->resolveTarget(name);
        target = bundle->getTarget();
        size = bundle->getSize();
    }
    // Fired after the lock is released, so a listener may call the manager's locking methods.
    fire(UploadManagerListener::BundleUpdated(), bundle->getToken(), target, size);
}

void UploadManager::finishBundle(const AdcCommand& command) {
    // The first one counts here; the form leads with it.
    std::string token;
    command.getParam("BU", 0, token);
    const auto bundle = findBundle(token);
    if (!bundle)
        return;
    std::string name;
    {
        RLock l(cs);
        name = bundle->getName();
    }
    // This only announces the end; the bundle stays in the map and its uploads stay attached.
    fire(UploadManagerListener::BundleFinished(), bundle->getToken(), name);
}

void UploadManager::removeBundleConnection(const AdcCommand& command) {
    const std::string connectionToken = lastParam(command, "TO");
    if (connectionToken.empty())
        return;
    WLock l(cs);
    auto* upload = findUpload(connectionToken);
    if (!upload || !upload->getUploadBundle())
        return;
    // A copy of the pointer, so the bundle outlives removeUpload even if the upload's own
    // reference goes away inside it.
    const auto bundle = upload->getUploadBundle();
    bundle->removeUpload(upload);
    // With an empty name on the connection, addUpload attaches the next upload to no bundle.
    upload->getUserConnection().setLastBundle({});
}

void UploadManager::onUBN(const AdcCommand& command) {
    const std::string token = lastParam(command, "BU");
    const std::string speedText = lastParam(command, "DS");
    const std::string percentText = lastParam(command, "PE");
    // -1 stands for a percentage that was not sent; a command with neither percentage nor speed
    // carries nothing to store and is dropped.
    const double percent = percentText.empty() ? -1 : Util::toDouble(percentText);
    if (token.empty() || (percent < 0 && speedText.empty()))
        return;
    const auto bundle = findBundle(token);
    if (!bundle)
        return;
    WLock l(cs);
    if (bundle->getSingleUser())
        return;
    // A speed that is missing or unreadable comes out as 0 and leaves the last stored speed in
    // place.
    if (const int64_t speed = readSpeed(speedText); speed > 0)
        bundle->setTotalSpeed(speed);
    // Values outside 0 to 100, and NaN, are ignored. A bundle of 1000000 bytes at 25.5 percent is
    // set to 255000 uploaded bytes.
    if (percent >= 0 && percent <= 100) {
        // Sizes near the largest round up past the range as doubles.
        const double held = static_cast<double>(bundle->getSize()) * percent / 100;
        bundle->setUploaded(held < BYTE_COUNT_END ? static_cast<int64_t>(held) : bundle->getSize());
    }
}

} // namespace vesk
