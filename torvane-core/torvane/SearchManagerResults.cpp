// The receiving half of the searches: results of other users and the commands of partial sharing.
// Whatever is malformed or cannot be traced to a user is dropped without a word.
#include "SearchManager.h"

#include "AdcCommand.h"
#include "Base32.h"
#include "ClientManager.h"
#include "CoreUtil.h"
#include "Identity.h"
#include "NmdcHub.h"
#include "SearchResult.h"
#include "SettingsManager.h"
#include "Socket.h"
#include "StringTokenizer.h"
#include "Utf8.h"
#include "Util.h"

#include <netdb.h>

namespace vesk {

namespace {

constexpr char FIELD_SEPARATOR = '\x05';

// A TTH as sent: a result carrying anything else is not one.
bool parseTth(const std::string& text, TTHValue& tth) {
    if (!Base32::isIdentifier(text))
        return false;
    tth = TTHValue(text);
    return true;
}

std::string paramOf(const AdcCommand& command, const char* name, const std::string& fallback = std::string()) {
    std::string value;
    return command.getParam(name, 0, value) ? value : fallback;
}

bool hasParam(const AdcCommand& command, const char* name) {
    std::string value;
    return command.getParam(name, 0, value);
}

// The "PI" list: every comma-separated number as a 16-bit block index.
PartsInfo parseParts(const std::string& text) {
    PartsInfo parts;
    const StringTokenizer numbers(text, ',');
    for (const auto& number : numbers.getTokens())
        parts.push_back(static_cast<uint16_t>(Util::toInt64(number)));
    return parts;
}

// The fields of an NMDC result line that come before the user is known.
struct NmdcResultFields {
    std::string nick;
    std::string path;
    int64_t size = 0;
    SearchResult::Types type = SearchResult::TYPE_FILE;
    uint8_t freeSlots = 0;
    uint8_t totalSlots = 0;
    std::string hubName;
    std::string hubIpPort;
};

bool parseNmdcResult(const std::string& line, NmdcResultFields& fields) {
    const auto nickEnd = line.find(' ', 4);
    if (nickEnd == std::string::npos)
        return false;
    fields.nick = line.substr(4, nickEnd - 4);

    size_t next = nickEnd;
    switch (std::count(line.begin() + static_cast<std::ptrdiff_t>(nickEnd), line.end(), FIELD_SEPARATOR)) {
    case 1: {
        const auto lastSeparator = line.rfind(FIELD_SEPARATOR);
        const auto pathEnd = line.rfind(' ', lastSeparator);
        if (pathEnd == std::string::npos || pathEnd < nickEnd + 2)
            return false;
        fields.type = SearchResult::TYPE_DIRECTORY;
        fields.path = line.substr(nickEnd + 1, pathEnd - nickEnd - 1) + '\\';
        next = pathEnd;
        break;
    }
    case 2: {
        const auto pathEnd = line.find(FIELD_SEPARATOR, nickEnd);
        const auto sizeEnd = line.find(' ', pathEnd);
        if (sizeEnd == std::string::npos)
            return false;
        fields.path = line.substr(nickEnd + 1, pathEnd - nickEnd - 1);
        fields.size = Util::toInt64(line.substr(pathEnd + 1, sizeEnd - pathEnd - 1));
        next = sizeEnd;
        break;
    }
    default:
        break;
    }

    const auto slash = line.find('/', next);
    const auto slotsEnd = slash == std::string::npos ? std::string::npos : line.find(FIELD_SEPARATOR, slash);
    if (slotsEnd == std::string::npos)
        return false;
    fields.freeSlots = Identity::toSlotCount(line.substr(next + 1, slash - next - 1));
    fields.totalSlots = Identity::toSlotCount(line.substr(slash + 1, slotsEnd - slash - 1));

    const auto addressStart = line.rfind(" (");
    const auto addressEnd = line.rfind(')');
    if (addressStart == std::string::npos || addressEnd == std::string::npos || addressStart < slotsEnd ||
        addressEnd < addressStart)
        return false;
    fields.hubName = line.substr(slotsEnd + 1, addressStart - slotsEnd - 1);
    fields.hubIpPort = line.substr(addressStart + 2, addressEnd - addressStart - 2);
    return true;
}

} // namespace

void SearchManager::onSR(const std::string& line, const std::string& remoteIp) {
    NmdcResultFields fields;
    if (!parseNmdcResult(line, fields))
        return;

    HintedUser user;
    std::string connection, encoding;
    if (!ClientManager::getInstance()->resolveNmdcResult(remoteIp, fields.hubIpPort, fields.nick, user, connection,
                                                        encoding))
        return;

    // Only a file needs its TTH; a directory is named by its path below, whatever the field says.
    static const std::string TTH_PREFIX = "TTH:";
    TTHValue tth;
    if (fields.type == SearchResult::TYPE_FILE &&
        (fields.hubName.compare(0, TTH_PREFIX.size(), TTH_PREFIX) != 0 ||
         !parseTth(fields.hubName.substr(TTH_PREFIX.size()), tth)))
        return;

    // Some clients begin the path with a separator, which the ADC form adds of its own.
    fields.path.erase(0, fields.path.find_first_not_of('\\'));
    const auto path = Util::toAdcFile(Utf8::fromCharsetUnlessUtf8(fields.path, encoding));
    // Results group by TTH: a directory without its own identity would join every other directory.
    // An NMDC one has no size to tell it from the others of its name, so its whole path names it.
    if (fields.type == SearchResult::TYPE_DIRECTORY)
        tth = CoreUtil::getPathId(path);
    fire(SearchManagerListener::SearchResultReceived(),
         std::make_shared<SearchResult>(user, fields.type, fields.totalSlots, fields.freeSlots, fields.size, path,
                                        remoteIp, tth, std::string(), 0, connection, DirectoryContentInfo()));
}

void SearchManager::onRES(const AdcCommand& result, const UserPtr& from, const std::string& remoteIp) {
    if (!from || !hasParam(result, "SL") || !hasParam(result, "SI"))
        return;
    const auto path = paramOf(result, "FN");
    auto token = paramOf(result, "TO");
    std::string hubUrl, connection;
    uint8_t totalSlots = 0;
    if (path.empty() ||
        !ClientManager::getInstance()->findAdcResultHub(from->getCID(), token, hubUrl, connection, totalSlots))
        return;

    const auto size = Util::toInt64(paramOf(result, "SI", "-1"));
    const bool isDirectory = path.back() == '/';
    TTHValue tth;
    if (isDirectory)
        tth = CoreUtil::getNameSizeId(Util::getLastDir(path), size);
    else if (!parseTth(paramOf(result, "TR"), tth))
        return;

    const DirectoryContentInfo content(Util::toInt(paramOf(result, "FO", "-1")),
                                       Util::toInt(paramOf(result, "FI", "-1")));
    fire(SearchManagerListener::SearchResultReceived(),
         std::make_shared<SearchResult>(
             HintedUser(from, hubUrl), isDirectory ? SearchResult::TYPE_DIRECTORY : SearchResult::TYPE_FILE,
             totalSlots, Identity::toSlotCount(paramOf(result, "SL")), size, path, remoteIp, tth,
             token, Util::toInt64(paramOf(result, "DM", "0")), connection, content));
}

void SearchManager::onPSR(const AdcCommand& partialSources, const UserPtr& from, const std::string& remoteIp) {
    if (!SettingsManager::getInstance()->getBool(SettingsManager::UsePartialSharing))
        return;
    const auto nick = paramOf(partialSources, "NI");
    const auto hubIpPort = paramOf(partialSources, "HI");
    const auto udpPort = paramOf(partialSources, "U4");
    TTHValue tth;
    if (!parseTth(paramOf(partialSources, "TR"), tth))
        return;

    auto* registry = ClientManager::getInstance();
    HintedUser user;
    if (from && from != registry->getOwnUser()) {
        user = HintedUser(from, registry->findHubUrlForResult(from->getCID(), hubIpPort));
    } else if (!nick.empty() && !hubIpPort.empty()) {
        user = registry->findNmdcPartialSource(nick, hubIpPort, remoteIp);
    }
    if (!user.user || user.hint.empty())
        return;

    auto parts = parseParts(paramOf(partialSources, "PI"));
    // Halved rather than doubled: the stated count can be any number.
    if (parts.size() % 2 != 0 ||
        static_cast<int64_t>(parts.size() / 2) != Util::toInt64(paramOf(partialSources, "PC")))
        return;

    const auto myNick = user.user->isSet(User::NMDC) ? registry->getOwnNick(user.hint) : std::string();
    // The queue asks the source again at this address from its own thread. A relayed PSR carries the
    // address its hub gave the sender, maybe a host name, and a name is never looked up there; nor
    // is an address that is no one host asked.
    QueueItem::PartialSource source(myNick, hubIpPort, Socket::oneHostAddress(remoteIp), udpPort);
    source.parts = std::move(parts);
    PartsInfo ourParts;
    QueueManager::getInstance()->handlePartialResult(user, tth, source, ourParts);

    if (Util::toInt(udpPort) >= 1 && !ourParts.empty()) {
        auto reply = toPSR(false, myNick, hubIpPort, tth.toBase32(), ourParts);
        registry->sendAdcCommand(reply, user.user->getCID(), false, true, std::string(), user.hint);
    }
}

void SearchManager::onPBD(const AdcCommand& partialBundle, const UserPtr& from) {
    // Relayed by a hub as well as by UDP: either way it would tell of the queue and add to it.
    if (!from || !SettingsManager::getInstance()->getBool(SettingsManager::UsePartialSharing))
        return;
    const auto bundleToken = paramOf(partialBundle, "BU");
    auto* queue = QueueManager::getInstance();
    if (hasParam(partialBundle, "RM") && !bundleToken.empty())
        queue->removeBundleNotify(from, static_cast<uint32_t>(Util::toInt64(bundleToken)));

    const auto tth = paramOf(partialBundle, "TH");
    TTHValue root;
    if (!parseTth(tth, root))
        return;
    const auto hubIpPort = paramOf(partialBundle, "HI");
    const auto hubUrl = ClientManager::getInstance()->findHubUrlForResult(from->getCID(), hubIpPort);
    if (hubUrl.empty())
        return;
    handlePartialBundle(partialBundle, HintedUser(from, hubUrl), hubIpPort, root, bundleToken);
}

void SearchManager::handlePartialBundle(const AdcCommand& partialBundle, const HintedUser& from,
                                        const std::string& hubIpPort, const TTHValue& root,
                                        const std::string& bundleToken) {
    auto* queue = QueueManager::getInstance();
    if (hasParam(partialBundle, "UP")) {
        queue->onPBD(from, root);
        return;
    }
    if (bundleToken.empty())
        return;

    if (hasParam(partialBundle, "NO")) {
        queue->updatePBD(from, root, bundleToken);
    } else if (hasParam(partialBundle, "RE")) {
        std::string ourToken;
        bool notify = false, add = false;
        if (queue->checkPBDReply(from, root, ourToken, notify, add, bundleToken)) {
            auto reply = toPBD(hubIpPort, ourToken, root.toBase32(), false, add, notify);
            ClientManager::getInstance()->sendAdcCommand(reply, from.user->getCID(), false, true, std::string(),
                                                         from.hint);
        }
    }
    if (hasParam(partialBundle, "AD")) {
        try {
            queue->addPartialBundleList(from, bundleToken, root);
        } catch (const Exception&) {
            // The sender's list is only a hint; the bundle goes on without it.
        }
    }
}

AdcCommand SearchManager::toPSR(bool wantResponse, const std::string& myNick, const std::string& hubIpPort,
                                const std::string& tth, const PartsInfo& parts) const {
    AdcCommand command(AdcCommand::CMD_PSR, AdcCommand::TYPE_UDP);
    if (!myNick.empty()) {
        auto* registry = ClientManager::getInstance();
        const auto encoding = registry->getHubEncoding(registry->findHubUrlByAddress(hubIpPort, true));
        command.addParam("NI", NmdcHub::nickInEncoding(myNick, encoding));
    }
    command.addParam("HI", hubIpPort);
    command.addParam("U4", wantResponse ? getPort() : "0");
    command.addParam("TR", tth);
    command.addParam("PC", std::to_string(parts.size() / 2));
    std::string bounds;
    for (const auto bound : parts)
        bounds += (bounds.empty() ? "" : ",") + std::to_string(bound);
    command.addParam("PI", bounds);
    return command;
}

AdcCommand SearchManager::toPBD(const std::string& hubIpPort, const std::string& bundleToken, const std::string& tth,
                                bool reply, bool add, bool notify) const {
    AdcCommand command(AdcCommand::CMD_PBD, AdcCommand::TYPE_UDP);
    command.addParam("HI", hubIpPort);
    command.addParam("BU", bundleToken);
    command.addParam("TH", tth);
    if (notify)
        command.addParam("NO1");
    else if (reply)
        command.addParam("RE1");
    if (add)
        command.addParam("AD1");
    return command;
}

} // namespace vesk
