/*
 * Keeps the client's outside data current over HTTP: version information, language file, country
 * database and external address. An automatic or manual check fetches the signature, then the
 * version data, verifies and parses it, takes over new links, and goes on to the follow-up checks,
 * which also run after a failure. Each kind of download has one slot, and serial numbers decide
 * which download of a kind still counts. downloadLock guards the slots, the stored signature and
 * the replaceable links; handlers run without it, so they can start the next download. Results
 * reach the rest of the program as listener events and log messages.
 */
#include "UpdateManager.h"

#include "ConnectivityManager.h"
#include "File.h"
#include "GeoManager.h"
#include "LanguageList.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "TimerManager.h"
#include "Util.h"
#include "Version.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

namespace vesk {

namespace {

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

// The whole text: inet_pton would stop at a NUL byte and let what follows it through.
bool parsesAs(int family, const std::string& text) {
    // Sized for the larger of the two families, so the same buffer serves IPv4 as well.
    unsigned char address[sizeof(in6_addr)];
    return text.find('\0') == std::string::npos && inet_pton(family, text.c_str(), address) == 1;
}

// The first dotted quad in the answer, which may be a whole web page.
std::string findIpv4(const std::string& body) {
    // Tries each run of digits and dots in turn. In a page that says "version 1.1" before the
    // address, "1.1" fails to parse, as four parts are needed, and the search goes on behind it. A
    // run with five parts fails as a whole and is not cut down to four.
    size_t position = 0;
    while ((position = body.find_first_of("0123456789", position)) != std::string::npos) {
        const size_t end = std::min(body.find_first_not_of("0123456789.", position), body.size());
        std::string candidate = body.substr(position, end - position);
        // Drops the full stop of a sentence that ends with the address. The run starts with a
        // digit, so something is left.
        candidate.erase(candidate.find_last_not_of('.') + 1);
        if (parsesAs(AF_INET, candidate))
            return candidate;
        position = end;
    }
    return {};
}

// An address with no run of zero groups has no shorter form: it is written in full.
bool isCanonicalIpv6(const std::string& text) {
    // Parses the text and prints it again: a leading zero in a group, or a run of zero groups that
    // could be shortened, changes the printed form and fails the comparison.
    in6_addr address{};
    char canonical[INET6_ADDRSTRLEN] = {};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1 &&
           inet_ntop(AF_INET6, &address, canonical, sizeof(canonical)) && text == canonical;
}

// One closing "\n" or "\r\n".
std::string withoutClosingLineBreak(std::string body) {
    // Just one break is taken off. A second one stays in the text, which then does not parse as an
    // address.
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
        if (!body.empty() && body.back() == '\r')
            body.pop_back();
    }
    return body;
}

// The whole answer (but for one closing line break), in lower-case hexadecimal and either
// compressed with "::", ending in a dotted IPv4 part, or in the full form where none is shorter.
std::string findIpv6(const std::string& body) {
    const std::string text = withoutClosingLineBreak(body);
    // Upper case is refused, not converted: a group written "DB8" makes the whole answer count as
    // no address.
    const bool lowerCase = text.find_first_of("ABCDEF") == std::string::npos;
    const bool shortForm = text.find("::") != std::string::npos || text.find('.') != std::string::npos;
    return lowerCase && parsesAs(AF_INET6, text) && (shortForm || isCanonicalIpv6(text)) ? text : std::string();
}

// A language file takes the place of the current one only when the client could read it.
bool isLanguageFile(const std::string& body) {
    try {
        SimpleXML xml;
        xml.fromXML(body);
        // Either root name will do. The position is reset in between so that the second search
        // starts from the first child again.
        return xml.findChild("Language") || (xml.resetCurrentChild(), xml.findChild("resources"));
    } catch (const Exception&) {
        return false;
    }
}

// Written beside the file and renamed over it, so that a write that fails (a full disk) leaves the
// old file whole; throws FileException.
void writeWholeFile(const std::string& path, const std::string& body) {
    // In the same directory as the target, so the rename does not have to cross file systems.
    const std::string temporary = path + ".tmp";
    try {
        {
            // The inner block closes the file before it is renamed.
            File file(temporary, File::WRITE, File::CREATE | File::TRUNCATE);
            file.write(body.data(), body.size());
        }
        File::renameFile(temporary, path);
    } catch (const FileException&) {
        // A half-written temporary file is not left behind; the caller still gets the exception.
        File::deleteFile(temporary);
        throw;
    }
}

} // namespace

UpdateEndpoints UpdateEndpoints::builtIn() {
    UpdateEndpoints endpoints;
    // Indexed by the channel number from getVersionUrl, so the order matters. Unlike the four
    // links below, these are not replaced by applyLinks.
    endpoints.versionUrls = { "https://version.torvane.invalid/version.xml",
                              "https://beta.torvane.invalid/version/version.xml",
                              "https://builds.torvane.invalid/version/version.xml" };
    endpoints.geoUrl = "http://geoip.torvane.invalid";
    endpoints.languageBaseUrl = "http://languages.torvane.invalid/tx/";
    endpoints.ipCheckUrl = "http://checkip.torvane.invalid/";
    endpoints.ipCheckUrl6 = "http://checkip.torvane.invalid/";
    return endpoints;
}

// The IP check clock starts at construction, so the first timed check comes a full interval later,
// not with the first minute.
UpdateManager::UpdateManager(UpdateEndpoints givenEndpoints)
    : endpoints(std::move(givenEndpoints)), lastIpCheck(TimerManager::getTick()) {
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

UpdateManager::~UpdateManager() {
    // Removed first, so that no timer event starts a check while the object is being taken down.
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    std::array<Slot, DownloadKinds> running;
    {
        std::unique_lock<std::mutex> lock(downloadLock);
        stopping = true;
        // Wakes downloads that ended early and wait in downloadEnded for their slot; they see
        // stopping and return.
        slotFilled.notify_all();
        // A completion already past its slot still works on this object.
        completionsDone.wait(lock, [this] { return activeCompletions == 0; });
        running.swap(slots);
    }
    // Destroyed outside the lock: a download whose completion runs is waited for.
    for (Slot& slot : running)
        slot.download.reset();
}

// ---- Download slots ----

bool UpdateManager::startDownload(DownloadKind kind, const std::string& url, Handler handler,
                                  const HttpRequestOptions& options) {
    // Starts a download in two steps around the unlocked construction: a serial is reserved first,
    // and the slot is filled only if that serial is still the latest. If start 1 is still building
    // when start 2 reserves its number, 1 finds latest at 2 and is discarded. The result is false
    // only when stopping was already set on entry.
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(downloadLock);
        if (stopping)
            return false;
        serial = ++slots[kind].latest;
    }
    HttpRequestOptions bounded = options;
    bounded.maxBodyBytes = maxDownloadBytes;
    bounded.noDataTimeoutMillis = downloadNoDataTimeout;
    bounded.timeLimitMillis = downloadTimeLimit;
    // Made outside the lock, which its connection's events may wait for.
    auto created = std::make_unique<HttpDownload>(
        url, [this, kind, serial, handler = std::move(handler)] { downloadEnded(kind, serial, handler); }, bounded);
    // Declared outside the locked block, so the download that lost its place is destroyed after
    // the lock is released. Its own completion may need that lock.
    std::unique_ptr<HttpDownload> replaced;
    {
        std::lock_guard<std::mutex> lock(downloadLock);
        Slot& slot = slots[kind];
        if (stopping || slot.latest != serial) {
            // A newer download of the kind was started meanwhile.
            replaced = std::move(created);
        } else {
            replaced = std::move(slot.download);
            slot.download = std::move(created);
            slot.serial = serial;
        }
        // Notified in both cases: a completion may be waiting either for its slot or to learn that
        // it was replaced.
        slotFilled.notify_all();
    }
    return true;
}

void UpdateManager::downloadEnded(DownloadKind kind, uint64_t serial, const Handler& handler) {
    // Holds the download until the handler has returned, since the handler reads body and
    // resultText by reference.
    std::unique_ptr<HttpDownload> finished;
    {
        std::unique_lock<std::mutex> lock(downloadLock);
        Slot& slot = slots[kind];
        // A download that ends at once waits until its starter has put it in its slot.
        slotFilled.wait(lock, [&] { return stopping || slot.latest != serial || slot.serial == serial; });
        // One that was replaced meanwhile reports nothing, nor does any once stopping.
        if (stopping || slot.serial != serial || !slot.download)
            return;
        finished = std::move(slot.download);
        // Raised in the same locked step that empties the slot. The destructor therefore finds the
        // download either in its slot or in this count.
        ++activeCompletions;
    }
    // Called without the lock and with the slot already empty, so a handler can start another
    // download, even of the same kind.
    handler(finished->body, finished->resultText);
    std::lock_guard<std::mutex> lock(downloadLock);
    --activeCompletions;
    // Notified with the lock held: the destructor cannot get past its wait, and so destroy the
    // condition variable, before this call is done.
    completionsDone.notify_all();
}

UpdateManager::Handler UpdateManager::checkHandler(CheckHandler handler, bool manual) {
    // Binds the manual flag to the handler, which is how it travels from the signature download to
    // the version data and the follow-ups.
    return [this, handler, manual](const std::string& body, const std::string& resultText) {
        (this->*handler)(body, resultText, manual);
    };
}

bool UpdateManager::Slot::running() const noexcept {
    // The second part covers a download that has its number but is still being built: latest 3
    // with serial 2 counts as running. After a completion both are equal and the slot is empty.
    return download || latest != serial;
}

bool UpdateManager::isDownloading(DownloadKind kind) const {
    std::lock_guard<std::mutex> lock(downloadLock);
    return slots[kind].running();
}

// ---- Endpoints ----

std::string UpdateManager::getGeoUrl() const {
    // Returned as a copy made under the lock, because applyLinks may replace the link from a
    // completion; the same holds for the next two getters.
    std::lock_guard<std::mutex> lock(downloadLock);
    return endpoints.geoUrl;
}

std::string UpdateManager::getLanguageBaseUrl() const {
    std::lock_guard<std::mutex> lock(downloadLock);
    return endpoints.languageBaseUrl;
}

std::string UpdateManager::getIpCheckUrl(bool ipv6) const {
    std::lock_guard<std::mutex> lock(downloadLock);
    return ipv6 ? endpoints.ipCheckUrl6 : endpoints.ipCheckUrl;
}

std::string UpdateManager::getVersionUrl() const {
    // The higher of the build's own type and the setting wins, so the setting can raise the
    // channel but not lower it: type 1 with setting 0 gives 1, and with setting 2 gives 2. The
    // clamp keeps the index within the three URLs.
    const int channel = std::clamp(std::max(static_cast<int>(versionType()), settings().getInt(SettingsManager::UpdateChannel)), 0, 2);
    return endpoints.versionUrls[static_cast<size_t>(channel)];
}

// Expects the position to be inside the Links element. A link that is missing keeps its present
// value, while an empty one replaces it; an empty language link turns the language check off.
void UpdateManager::applyLinks(SimpleXML& xml) {
    const std::pair<const char*, std::string UpdateEndpoints::*> links[] = {
        { "Languages", &UpdateEndpoints::languageBaseUrl },
        { "GeoIP", &UpdateEndpoints::geoUrl },
        { "IPCheck", &UpdateEndpoints::ipCheckUrl },
        { "IPCheck6", &UpdateEndpoints::ipCheckUrl6 },
    };
    std::lock_guard<std::mutex> lock(downloadLock);
    for (const auto& [name, endpoint] : links) {
        // Each search starts from the first child, so the order of the links in the file does not
        // matter.
        xml.resetCurrentChild();
        if (xml.findChild(name))
            endpoints.*endpoint = xml.getChildData();
    }
}

// ---- Version information ----

void UpdateManager::startChecks() {
    checkVersion(false);
}

void UpdateManager::checkVersion(bool manual) {
    {
        std::lock_guard<std::mutex> lock(downloadLock);
        // Both steps count as one check. While either runs, the stored signature must stay, as the
        // version data is still to be verified with it.
        const bool running = slots[Signature].running() || slots[Version].running();
        if (!running)
            versionSignature.clear();
        if (running) {
            // An automatic check that finds another one running gives up silently; only a manual
            // one is told.
            if (manual)
                fire(UpdateManagerListener::UpdateFailed(), text(ResourceManager::AlreadyUpdating));
            return;
        }
    }
    // The signature comes first, so that it is at hand when the version data arrives.
    startDownload(Signature, getVersionUrl() + ".sign",
                  checkHandler(&UpdateManager::completeSignatureDownload, manual));
}

void UpdateManager::completeSignatureDownload(const std::string& body, const std::string& resultText, bool manual) {
    if (body.empty()) {
        // The version data then fails its check, which runs the follow-ups once.
        logVersionFailure(formatText(text(ResourceManager::DownloadSignFailed), resultText), manual);
    } else {
        std::lock_guard<std::mutex> lock(downloadLock);
        versionSignature.assign(body.begin(), body.end());
    }
    startDownload(Version, getVersionUrl(), checkHandler(&UpdateManager::handleVersionData, manual));
}

void UpdateManager::handleVersionData(const std::string& body, const std::string& resultText, bool manual) {
    if (body.empty()) {
        reportVersionFailure(formatText(text(ResourceManager::DownloadVersionFailed), resultText), manual);
        return;
    }
    std::vector<uint8_t> signature;
    {
        std::lock_guard<std::mutex> lock(downloadLock);
        // Copied, so the lock is not held during the verification.
        signature = versionSignature;
    }
    // Comes before any parsing: the links in the data decide where later downloads come from, so
    // unverified data must not reach applyLinks.
    if (!verifySignature(body, signature, endpoints.publicKey)) {
        reportVersionFailure(text(ResourceManager::VersionVerifyFailed), manual);
        return;
    }

    SimpleXML xml;
    try {
        xml.fromXML(body);
        // Into the root element, whatever its name.
        xml.resetCurrentChild();
        xml.stepIn();
        if (xml.findChild("Links")) {
            xml.stepIn();
            applyLinks(xml);
            xml.stepUp();
        }
        // Listeners get the document inside the root element, at its first child, whether or not a
        // Links element was found.
        xml.resetCurrentChild();
    } catch (const Exception& e) {
        reportVersionFailure(formatText(text(ResourceManager::VersionParsingFailed), e.getError()), manual);
        return;
    }
    fire(UpdateManagerListener::VersionData(), xml);
    // After applyLinks, so that these checks already use the new links.
    runFollowUpChecks(manual);
}

bool UpdateManager::verifySignature(const std::string& data, const std::vector<uint8_t>& signature,
                                    const std::vector<uint8_t>& publicKey) {
    if (signature.empty() || publicKey.empty())
        return false;
    // A separate pointer, because d2i_PublicKey moves the one it is given past the bytes it has
    // read.
    const unsigned char* keyBytes = publicKey.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &keyBytes, static_cast<long>(publicKey.size())), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Each call must return exactly 1. A mismatch gives 0 and other errors may give negative
    // values, which a plain truth test would take for success.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

void UpdateManager::logVersionFailure(const std::string& reason, bool manual) {
    const std::string message = formatText(text(ResourceManager::VersionCheckFailed), reason);
    // The same failure is an error with an event when the user asked for the check, but only a
    // warning in the log when it ran by itself.
    log(message, manual ? LogMessage::SEV_ERROR : LogMessage::SEV_WARNING);
    if (manual)
        fire(UpdateManagerListener::UpdateFailed(), message);
}

void UpdateManager::reportVersionFailure(const std::string& reason, bool manual) {
    logVersionFailure(reason, manual);
    // The language, address and country checks do not depend on the version data, so they run
    // after a failure too, with the links known so far.
    runFollowUpChecks(manual);
}

void UpdateManager::runFollowUpChecks(bool manual) {
    // The address checks belong to automatic runs only. Each family is asked for separately, and
    // only with its update setting on, automatic detection off and a connection mode other than
    // -1.
    if (!manual) {
        const auto& connectivity = *ConnectivityManager::getInstance();
        if (settings().getBool(SettingsManager::IPUpdate) &&
            !connectivity.getBool(SettingsManager::AutoDetectIncomingConnection) &&
            connectivity.getInt(SettingsManager::IncomingConnections) != -1)
            checkIP(false, false);
        if (settings().getBool(SettingsManager::IPUpdate6) &&
            !connectivity.getBool(SettingsManager::AutoDetectIncomingConnection6) &&
            connectivity.getInt(SettingsManager::IncomingConnections6) != -1)
            checkIP(false, true);
    }
    checkLanguage();
    if (settings().getBool(SettingsManager::GetUserCountry))
        checkGeoDatabaseAge();
}

// ---- Language file ----

void UpdateManager::checkLanguage() {
    const auto* language = LanguageList::getCurrentLanguage();
    const std::string base = getLanguageBaseUrl();
    if (!language || language->isDefault() || base.empty()) {
        // With nothing to fetch the event is still sent, so a listener waiting for the end of the
        // language check is not left hanging.
        fire(UpdateManagerListener::LanguageFinished());
        return;
    }
    startDownload(LanguageCheck, base + "checkLangVersion.php?lc=" + Util::encodeUri(language->locale),
                  [this, checked = *language](const std::string& body, const std::string& resultText) {
                      completeLanguageCheck(body, resultText, checked);
                  });
}

double UpdateManager::parseRevision(const std::string& body) {
    return Util::toDouble(body);
}

void UpdateManager::completeLanguageCheck(const std::string& body, const std::string& resultText,
                                          const LanguageList::Language& language) {
    if (body.empty()) {
        fire(UpdateManagerListener::LanguageFailed(), resultText);
        return;
    }
    // An equal revision counts as current: with 12 installed, an answer of 12 ends the check and
    // 13 starts the download.
    if (language.getRevision() >= parseRevision(body)) {
        fire(UpdateManagerListener::LanguageFinished());
        return;
    }
    fire(UpdateManagerListener::LanguageDownloading());
    startDownload(LanguageFile, getLanguageBaseUrl() + language.getFileName(),
                  [this, language](const std::string& fileBody, const std::string& fileResult) {
                      saveLanguageFile(fileBody, fileResult, language);
                  });
}

void UpdateManager::saveLanguageFile(const std::string& body, const std::string& resultText,
                                     const LanguageList::Language& language) {
    const std::string& name = language.languageName;
    if (body.empty() || !isLanguageFile(body)) {
        // An empty body means the download failed and resultText says why; a body that is no
        // language file, such as an error page, gets a reason of its own.
        const std::string reason = body.empty() ? resultText : std::string("Not a language file");
        log(formatText(text(ResourceManager::LanguageUpdateFailed), name, reason), LogMessage::SEV_WARNING);
        fire(UpdateManagerListener::LanguageFailed(), reason);
        return;
    }
    const std::string path = language.getFilePath();
    try {
        // Made first, as the temporary file is written to the same directory.
        File::ensureDirectory(Util::getFilePath(path));
        writeWholeFile(path, body);
    } catch (const FileException& e) {
        log(formatText(text(ResourceManager::LanguageUpdateFailed), name, e.getError()), LogMessage::SEV_WARNING);
        return;
    }
    log(formatText(text(ResourceManager::LanguageUpdated), name), LogMessage::SEV_INFO);
    fire(UpdateManagerListener::LanguageFinished());
}

// ---- Country database ----

void UpdateManager::checkGeoDatabaseAge() {
    const std::string packed = GeoManager::databasePath() + ".gz";
    const int64_t size = File::getSize(packed);
    const auto modified = static_cast<int64_t>(File::getLastModified(packed));
    // An empty file is never current, however new it is. A file exactly as old as the limit still
    // is.
    const bool current = size > 0 && modified >= static_cast<int64_t>(std::time(nullptr)) - geoDatabaseMaxAge;
    // Starting another download of the kind would discard the one in progress, so a running one is
    // left alone.
    if (!current && !isDownloading(Geo))
        updateGeo();
}

void UpdateManager::updateGeo() {
    log(text(ResourceManager::GeoipUpdating), LogMessage::SEV_INFO);
    startDownload(Geo, getGeoUrl(), checkHandler(&UpdateManager::saveGeoDatabase, false));
}

void UpdateManager::saveGeoDatabase(const std::string& body, const std::string& resultText, bool) {
    const std::string failed = text(ResourceManager::GeoipUpdatingFailed);
    if (body.empty()) {
        log(failed + " (" + resultText + ")", LogMessage::SEV_WARNING);
        return;
    }
    try {
        // Writing the file also renews its modification time, from which checkGeoDatabaseAge tells
        // its age.
        writeWholeFile(GeoManager::databasePath() + ".gz", body);
    } catch (const FileException& e) {
        log(failed + " (" + e.getError() + ")", LogMessage::SEV_WARNING);
        return;
    }
    auto* geo = GeoManager::getInstance();
    // Without a GeoManager the file is kept unread and the update counts as done.
    if (geo && !geo->refreshDatabase()) {
        // Removed, so that the next check fetches it again instead of taking it for current.
        File::deleteFile(GeoManager::databasePath() + ".gz");
        log(failed + " (Not a country database)", LogMessage::SEV_WARNING);
        return;
    }
    log(text(ResourceManager::GeoipUpdated), LogMessage::SEV_INFO);
}

// ---- External address ----

void UpdateManager::checkIP(bool manual, bool ipv6) {
    HttpRequestOptions options;
    // The connection decides which address the service sees, and both built-in links are the same,
    // so the IPv4 check must not go out over IPv6. The IPv6 check is not restricted; if it is
    // answered with an IPv4 address, findIpv6 rejects that and the result is empty.
    options.ipv4Only = !ipv6;
    const CheckHandler handler = ipv6 ? &UpdateManager::handleIpv6Check : &UpdateManager::handleIpv4Check;
    startDownload(ipv6 ? Ipv6Check : Ipv4Check, getIpCheckUrl(ipv6), checkHandler(handler, manual), options);
}

void UpdateManager::handleIpv4Check(const std::string& body, const std::string&, bool manual) {
    handleAddressCheck(body, manual, false);
}

void UpdateManager::handleIpv6Check(const std::string& body, const std::string&, bool manual) {
    handleAddressCheck(body, manual, true);
}

std::string UpdateManager::findAddress(const std::string& body, bool ipv6) {
    return ipv6 ? findIpv6(body) : findIpv4(body);
}

void UpdateManager::handleAddressCheck(const std::string& body, bool manual, bool ipv6) {
    const std::string address = body.empty() ? std::string() : findAddress(body, ipv6);
    const auto key = ipv6 ? SettingsManager::ExternalIp6 : SettingsManager::ExternalIp;
    // A manual check only reports the address and leaves storing it to the listener; an automatic
    // one stores it. An empty result never overwrites the stored address.
    if (!address.empty() && !manual)
        settings().setStr(key, address);
    // Sent after a failure too, with an empty address, so each check that gets here has an answer.
    // The key tells the listener which family it is for.
    fire(UpdateManagerListener::AddressChecked(), static_cast<int>(key), address);
}

void UpdateManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    // The difference must exceed the interval; one exactly as long waits for the next minute
    // event.
    if (!settings().getBool(SettingsManager::UpdateIPHourly) || tick - lastIpCheck <= ipCheckInterval)
        return;
    checkIP(false, false);
    // Counts from the start of the check, not from its result, so a failed one is repeated only
    // after another full interval.
    lastIpCheck = tick;
}

void UpdateManager::log(const std::string& message, int severity) const {
    LogManager::getInstance()->postMessage(message, static_cast<LogMessage::Severity>(severity),
                                           text(ResourceManager::Updater));
}

} // namespace vesk
