#include "SearchResult.h"

#include "Client.h"
#include "ClientManager.h"
#include "UploadManager.h"
#include "Utf8.h"

#include <atomic>

namespace vesk {

namespace {

std::atomic<uint64_t> nextId{0};

} // namespace

SearchResult::SearchResult(Types type, int64_t size, const std::string& path, const TTHValue& tth, int64_t date,
                           const DirectoryContentInfo& content)
    : type(type),
      size(size),
      path(path),
      tth(tth),
      date(date),
      content(content),
      totalSlots(static_cast<uint8_t>(UploadManager::getInstance()->getSlots())),
      freeSlots(static_cast<uint8_t>(UploadManager::getInstance()->getFreeSlots())),
      user(ClientManager::getInstance()->getOwnUser(), std::string()),
      id(nextId++) {}

std::string SearchResult::toSR(const Client& hub) const {
    const auto encoding = hub.getStr(HubSettings::Encoding);
    std::string reply;
    reply.reserve(128);
    reply += "$SR ";
    reply += Utf8::toCharset(hub.getMyIdentity().getNick(), encoding);
    reply += ' ';
    auto nmdcPath = Util::toNmdcFile(Utf8::toCharset(path, encoding));
    if (type == TYPE_DIRECTORY) {
        if (!nmdcPath.empty())
            nmdcPath.pop_back();
        reply += nmdcPath;
    } else {
        reply += nmdcPath;
        reply += '\x05';
        reply += std::to_string(size);
    }
    reply += ' ' + std::to_string(freeSlots) + '/' + std::to_string(totalSlots);
    reply += "\x05TTH:" + tth.toBase32();
    reply += " (" + hub.getIp() + ':' + hub.getPort() + ")|";
    return reply;
}

} // namespace vesk
