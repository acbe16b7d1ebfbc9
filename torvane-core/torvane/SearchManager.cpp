/*
 * Sends searches out to hubs, answers the searches of other users, and keeps the search instances
 * and the keys of encrypted UDP results. A key ties the two directions together: search makes it
 * and puts it on the outgoing search, and decryptSUDP later tries the stored keys on incoming
 * datagrams until one yields a command line. respond asks the share first and turns to the
 * download queue only when the share has nothing. Keys and instances share one lock, which is
 * released before listeners are told, and the minute tick clears out both.
 */
#include "SearchManager.h"

#include "AdcCommand.h"
#include "Base32.h"
#include "Client.h"
#include "ClientManager.h"
#include "OnlineUser.h"
#include "SearchInstance.h"
#include "SearchQuery.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "TimerManager.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vesk {

namespace {

constexpr size_t BLOCK_SIZE = 16;
// The base32 text of a key: 128 bits in 5-bit letters.
constexpr size_t SUDP_KEY_TEXT_LENGTH = (SearchManager::SUDP_KEY_SIZE * 8 + 4) / 5;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every return path. Allocation can fail, so callers test the
// pointer before using it.
CipherContext newCipherContext() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// AES-128-CBC without the cipher's own padding, so that the length stays a multiple of the block.
bool decryptBlocks(const uint8_t* key, const uint8_t* iv, const uint8_t* data, size_t length, uint8_t* out) {
    // The chain stops at the first failing step, so a null context never reaches OpenSSL. With
    // padding off, the final step fails unless the length is a multiple of 16; out needs room for
    // length bytes.
    const CipherContext context = newCipherContext();
    int written = 0;
    int finished = 0;
    return context && EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_DecryptUpdate(context.get(), out, &written, data, static_cast<int>(length)) == 1 &&
           EVP_DecryptFinal_ex(context.get(), out + written, &finished) == 1;
}

// The padding of the last plain block: p bytes of value p, 1 to 16; 0 when it does not fit.
size_t paddingOf(const uint8_t* lastBlock) {
    // The last byte states the count: if it is 3, the last three bytes must all be 3. The range
    // check comes first because a count above 16 would start the comparison before the block.
    const uint8_t padding = lastBlock[BLOCK_SIZE - 1];
    if (padding < 1 || padding > BLOCK_SIZE)
        return 0;
    const bool fits = std::all_of(lastBlock + BLOCK_SIZE - padding, lastBlock + BLOCK_SIZE,
                                  [padding](uint8_t byte) { return byte == padding; });
    return fits ? padding : 0;
}

// A UDP command of ADC: "U", a three-letter name, then a space or the end of its single line.
// A wrong key's text passes this about once in 10^12 datagrams, where its padding alone fits once in 256.
bool isUdpCommandLine(const std::string& text) {
    const auto isNameChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // The size test guards the indexing that follows it. Comparing the first newline with the last
    // position demands exactly one newline, at the very end: "URES\n" passes, while a text without
    // a newline or with two of them fails.
    return text.size() >= 5 && text[0] == 'U' && isNameChar(text[1]) && isNameChar(text[2]) &&
           isNameChar(text[3]) && (text[4] == ' ' || text[4] == '\n') && text.find('\n') == text.size() - 1;
}

} // namespace

SearchManager::SearchManager() {
    // The default types are in place before the settings can deliver a Load event to this object.
    setSearchTypeDefaults();
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
    if (auto* settings = SettingsManager::getInstance())
        settings->addListener(this);
}

SearchManager::~SearchManager() {
    // The instances stop listening to this manager while it is whole.
    searchInstances.clear();
    // The singletons are asked for again and may be null by now, in which case there is nothing to
    // unregister from.
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    if (auto* settings = SettingsManager::getInstance())
        settings->removeListener(this);
    disconnect();
}

SearchQueueInfo SearchManager::search(const SearchPtr& search) {
    std::vector<std::string> hubUrls;
    ClientManager::getInstance()->getOnlineHubUrls(hubUrls);
    return this->search(hubUrls, search, nullptr);
}

SearchQueueInfo SearchManager::search(const std::vector<std::string>& hubUrls, const SearchPtr& search,
                                      const void* owner) {
    // Set before the loop, so every hub queues the search with the same key and owner.
    search->key = createSearchKey();
    search->owner = owner;
    // The error may be filled although other hubs took the search; queuedHubUrls tells whether any
    // did. Being a set, it holds one entry for two spellings of the same hub.
    SearchQueueInfo info;
    auto* registry = ClientManager::getInstance();
    for (const auto& hubUrl : hubUrls) {
        // Hubs are found without regard to case; their own events name them as registered.
        const auto client = registry->findClient(hubUrl);
        const auto& url = client ? client->getHubUrl() : hubUrl;
        // The test is whether a wait exists, so a wait of 0 ms still counts as queued. Waits of 0,
        // 4000 and 2000 give a queueTime of 4000.
        if (const auto wait = registry->queueHubSearch(url, search, info.error)) {
            info.queuedHubUrls.insert(url);
            info.queueTime = std::max(info.queueTime, *wait);
        }
    }
    return info;
}

void SearchManager::listen() {
    udpServer.startListening();
}

void SearchManager::disconnect() noexcept {
    udpServer.stopListening();
}

std::string SearchManager::getPort() const {
    return udpServer.getPort();
}

void SearchManager::respond(const AdcCommand& search, const OnlineUserPtr& searcher, bool searcherActive,
                            const std::string& hubIpPort, int shareProfile) {
    std::string path = "/";
    bool replyWanted = false;
    // A direct search without MR keeps these limits of 10 and 5. With MR it may reach 20 or 10: an
    // MR of 50 becomes 20 for an active searcher and 10 for a passive one, while 3 stays 3.
    int64_t limit = searcherActive ? MAX_ACTIVE_RESULTS : MAX_PASSIVE_RESULTS;
    if (search.getType() == AdcCommand::TYPE_DIRECT) {
        search.getParam("PA", 0, path);
        replyWanted = search.hasFlag("RE", 0);
        std::string wanted;
        // No count lifts the cap; a negative one asks for nothing.
        if (search.getParam("MR", 0, wanted))
            limit = std::clamp<int64_t>(Util::toInt64(wanted), 0,
                                        searcherActive ? MAX_ACTIVE_DIRECT_RESULTS : MAX_PASSIVE_DIRECT_RESULTS);
    }

    SearchQuery query(search.getParameters(), static_cast<int>(limit));
    std::string token;
    search.getParam("TO", 0, token);
    const bool isAutoSearch = token.find("/as") != std::string::npos;
    const auto& user = searcher->getUser();

    SearchResultList results;
    try {
        // A ShareException ends the answer here: the searcher gets at most a fatal status, and
        // neither results nor queue contents follow.
        ShareManager::getInstance()->search(results, query, shareProfile, user->getCID(), path, isAutoSearch);
    } catch (const ShareException& e) {
        if (replyWanted)
            sendStatus(*searcher, AdcCommand(AdcCommand::SEV_FATAL, AdcCommand::ERROR_FILE_NOT_AVAILABLE, e.getError(),
                                             AdcCommand::TYPE_DIRECT),
                       token);
        return;
    }

    if (!results.empty()) {
        // KY is the searcher's own key and stays empty when none was sent. It is handed on with
        // each result, as is the token, by which the searcher can match results to its search.
        std::string key;
        search.getParam("KY", 0, key);
        for (const auto& result : results) {
            auto command = result->toRES(AdcCommand::TYPE_UDP);
            if (!token.empty())
                command.addParam("TO", token);
            ClientManager::getInstance()->sendAdcCommand(command, user->getCID(), false, false, key,
                                                         searcher->getHubUrl());
        }
    } else if (mayAnswerFromQueue(shareProfile)) {
        // The queue is asked by TTH only, so a search by words that finds nothing in the share
        // gets no partial sources.
        std::string tth;
        if (search.getParam("TR", 0, tth))
            answerWithPartialSources(*searcher, searcherActive, hubIpPort, tth);
    }

    // Sent after the results. The count covers results from the share only, so it is 0 even when
    // partial sources were sent.
    if (replyWanted) {
        AdcCommand status(AdcCommand::SEV_SUCCESS, AdcCommand::ERROR_GENERIC, "Succeed", AdcCommand::TYPE_DIRECT);
        status.addParam("FC", search.getTypeAndName());
        sendStatus(*searcher, status, token, std::to_string(results.size()));
    }
}

bool SearchManager::mayAnswerFromQueue(int shareProfile) {
    return shareProfile != ShareManager::PROFILE_HIDDEN &&
           SettingsManager::getInstance()->getBool(SettingsManager::UsePartialSharing);
}

void SearchManager::sendStatus(const OnlineUser& searcher, AdcCommand status, const std::string& token,
                               const std::string& resultCount) {
    // The status is taken by value because the address and parameters are added here. A count of
    // zero arrives as the text "0", which is not empty, so RC is still sent.
    status.setTo(searcher.getIdentity().getSID());
    status.addParam("TO", token);
    if (!resultCount.empty())
        status.addParam("RC", resultCount);
    searcher.getClient()->sendAdcCommand(status);
}

void SearchManager::answerWithPartialSources(const OnlineUser& searcher, bool searcherActive,
                                             const std::string& hubIpPort, const std::string& tth) {
    PartsInfo parts;
    std::string bundleToken;
    bool reply = false, add = false;
    const auto& user = searcher.getUser();
    // The queue fills parts and bundleToken separately, so the searcher may get both commands
    // below, one or neither.
    QueueManager::getInstance()->handlePartialSearch(user, TTHValue(tth), parts, bundleToken, reply, add);
    auto* registry = ClientManager::getInstance();
    // By UDP only: a searcher that cannot be reached so goes without.
    if (!parts.empty()) {
        // The empty nick leaves NI out. searcherActive serves as the wish for a response: an
        // active searcher is told our search port, a passive one "0".
        auto command = toPSR(searcherActive, std::string(), hubIpPort, tth, parts);
        registry->sendAdcCommand(command, user->getCID(), false, true, std::string(), searcher.getHubUrl());
    }
    if (!bundleToken.empty()) {
        auto command = toPBD(hubIpPort, bundleToken, tth, reply, add, false);
        registry->sendAdcCommand(command, user->getCID(), false, true, std::string(), searcher.getHubUrl());
    }
}

// ---- Search instances ----

SearchInstancePtr SearchManager::createSearchInstance(const std::string& ownerId, uint64_t expirationMs) {
    auto instance = std::make_shared<SearchInstance>(ownerId, expirationMs);
    {
        WLock l(cs);
        searchInstances.emplace(instance->getToken(), instance);
    }
    // Fired outside the block above, so a listener can call back into methods that take cs, such
    // as getSearchInstance.
    fire(SearchManagerListener::SearchInstanceCreated(), instance);
    return instance;
}

SearchInstancePtr SearchManager::getSearchInstance(uint32_t token) const {
    RLock l(cs);
    const auto found = searchInstances.find(token);
    return found == searchInstances.end() ? nullptr : found->second;
}

std::vector<SearchInstancePtr> SearchManager::getSearchInstances() const {
    // The caller gets a snapshot: its shared pointers stay valid when instances are removed from
    // the map afterwards.
    std::vector<SearchInstancePtr> instances;
    RLock l(cs);
    instances.reserve(searchInstances.size());
    for (const auto& entry : searchInstances)
        instances.push_back(entry.second);
    return instances;
}

SearchInstancePtr SearchManager::removeSearchInstance(uint32_t token) {
    // Keeps the instance alive past the erase, for the listeners and the caller. Of two threads
    // removing the same token, only the one that finds it fires the event; the other gets null.
    SearchInstancePtr removed;
    {
        WLock l(cs);
        const auto found = searchInstances.find(token);
        if (found == searchInstances.end())
            return nullptr;
        removed = found->second;
        searchInstances.erase(found);
    }
    fire(SearchManagerListener::SearchInstanceRemoved(), removed);
    return removed;
}

// ---- Keys of encrypted UDP results ----

std::string SearchManager::createSearchKey() {
    if (!SettingsManager::getInstance()->getBool(SettingsManager::EnableSUDP))
        return {};
    SearchKey key{{}, TimerManager::getTick()};
    // Without random bytes no key is stored and the text is empty, just as when the setting is
    // off.
    if (RAND_bytes(key.first.data(), static_cast<int>(key.first.size())) != 1)
        return {};
    std::string text;
    Base32::encode(key.first.data(), key.first.size(), text);
    WLock l(cs);
    searchKeys.push_back(key);
    return text;
}

void SearchManager::renewSearchKey(const std::string& text) {
    SearchKey renewed{{}, TimerManager::getTick()};
    // A 16-byte key has (128 + 4) / 5 = 26 letters. Anything else, including the empty text of a
    // search without a key, stops here before it is decoded into the fixed array.
    if (text.size() != SUDP_KEY_TEXT_LENGTH || !Base32::isValid(text))
        return;
    Base32::decode(text.c_str(), renewed.first.data(), renewed.first.size());
    WLock l(cs);
    const auto found = std::find_if(searchKeys.begin(), searchKeys.end(),
                                    [&renewed](const SearchKey& key) { return key.first == renewed.first; });
    if (found != searchKeys.end())
        found->second = renewed.second;
    else
        searchKeys.push_back(renewed);
}

void SearchManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    // Tokens are collected first because removeSearchInstance takes cs exclusively and erases from
    // the map; calling it inside the loop would block on the shared lock held there. A token
    // removed by someone else in between does no harm.
    std::vector<uint32_t> expired;
    {
        RLock l(cs);
        for (const auto& [token, instance] : searchInstances) {
            const auto left = instance->getTimeToExpiration();
            if (left && *left == 0)
                expired.push_back(token);
        }
    }
    for (const auto token : expired)
        removeSearchInstance(token);

    WLock l(cs);
    // Renewal changes a key's time in place, so times need not rise along the list and all of it
    // is checked. A key of tick 1000 goes once tick exceeds 901000. Adding the lifetime, rather
    // than subtracting the unsigned times, avoids a wrap when a key is newer than tick.
    searchKeys.erase(std::remove_if(searchKeys.begin(), searchKeys.end(),
                                    [tick](const SearchKey& key) { return key.second + SEARCH_KEY_LIFETIME_MS < tick; }),
                     searchKeys.end());
}

std::string SearchManager::encryptSUDP(const uint8_t* key, const std::string& command) {
    // Always 1 to 16: a command of 20 bytes gets 12, one of 32 gets a full 16. With the random
    // block, the 20 bytes become 16 + 20 + 12 = 48.
    const size_t padding = BLOCK_SIZE - command.size() % BLOCK_SIZE;
    // The IV is fixed, so this random first block is what makes equal commands under one key
    // encrypt differently.
    std::string plain(BLOCK_SIZE, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(BLOCK_SIZE)) != 1)
        return {};
    plain += command;
    plain.append(padding, static_cast<char>(padding));

    const CipherContext context = newCipherContext();
    const unsigned char iv[BLOCK_SIZE] = {};
    std::string cipher(plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    int written = 0;
    int finished = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &finished) != 1)
        return {};
    return cipher;
}

bool SearchManager::decryptSUDP(const uint8_t* key, const uint8_t* data, size_t length, std::string& output) {
    // The least is the random block plus one padded block. This also ensures that the last block
    // has a predecessor to read below.
    if (length < 2 * BLOCK_SIZE || length % BLOCK_SIZE != 0)
        return false;
    // A wrong key shows in the padding of the last block, which its predecessor alone decrypts;
    // only a key that passes decrypts the whole datagram.
    uint8_t lastBlock[BLOCK_SIZE];
    // In CBC the preceding cipher block acts as the IV of a block, so the last one can be
    // decrypted alone.
    const uint8_t* last = data + length - BLOCK_SIZE;
    if (!decryptBlocks(key, last - BLOCK_SIZE, last, BLOCK_SIZE, lastBlock) || paddingOf(lastBlock) == 0)
        return false;

    const uint8_t zeroIv[BLOCK_SIZE] = {};
    std::string plain(length, '\0');
    auto* out = reinterpret_cast<uint8_t*>(plain.data());
    if (!decryptBlocks(key, zeroIv, data, length, out))
        return false;
    plain.resize(length - paddingOf(out + length - BLOCK_SIZE));
    // The search starts after the random block, which may itself contain zero bytes. For 48 bytes
    // with padding 12, plain is cut to 36 and the output is bytes 16 to 35. At the minimum of 32
    // with padding 16 the output is empty.
    const size_t end = plain.find('\0', BLOCK_SIZE);
    output = plain.substr(BLOCK_SIZE, end == std::string::npos ? std::string::npos : end - BLOCK_SIZE);
    return true;
}

bool SearchManager::decryptSUDP(std::string& text, size_t length, const uint8_t* data) const {
    RLock l(cs);
    for (auto key = searchKeys.rbegin(); key != searchKeys.rend(); ++key) {
        // A wrong key's padding fits about once in 256 datagrams; its text is then no command line,
        // and the key the datagram was made with may still come.
        std::string plain;
        // Decrypted into a local string because data may point into text, which must stay intact
        // for the next key.
        if (decryptSUDP(key->first.data(), data, length, plain) && isUdpCommandLine(plain)) {
            text = std::move(plain);
            return true;
        }
    }
    return false;
}

} // namespace vesk
