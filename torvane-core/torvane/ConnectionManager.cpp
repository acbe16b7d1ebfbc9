#include "ConnectionManager.h"

#include "AdcCommand.h"
#include "ConnectivityManager.h"
#include "CryptoManager.h"
#include "SettingsManager.h"
#include "Socket.h"
#include "UserConnection.h"

namespace vesk {

namespace {

std::unique_ptr<Socket> listenOn(SettingsManager::IntSetting portSetting, std::string& boundPort) {
    auto* connectivity = ConnectivityManager::getInstance();
    auto socket = std::make_unique<Socket>(Socket::TCP);
    socket->setBindAddress4(connectivity->getStr(SettingsManager::BindAddress));
    socket->setBindAddress6(connectivity->getStr(SettingsManager::BindAddress6));
    boundPort = socket->listen(std::to_string(connectivity->getInt(portSetting)));
    return socket;
}

const std::string ADC_FEATURE_PREFIX = "AD";

std::string adcFeature(const std::string& name) { return ADC_FEATURE_PREFIX + name; }

// Feature names and the connection flag each brings.
using FeatureFlags = std::vector<std::pair<const std::string*, Flags::MaskType>>;

Flags::MaskType flagOf(const FeatureFlags& table, const std::string& name) {
    for (const auto& [feature, flag] : table) {
        if (name == *feature)
            return flag;
    }
    return 0;
}

bool compressTransfers() { return SettingsManager::getInstance()->getBool(SettingsManager::CompressTransfers); }

} // namespace

ConnectionManager::ConnectionManager()
    : nmdcFeatures{UserConnection::FEATURE_MINISLOTS, UserConnection::FEATURE_XML_BZLIST, UserConnection::FEATURE_ADCGET,
                   UserConnection::FEATURE_TTHL, UserConnection::FEATURE_TTHF},
      adcFeatures{adcFeature(UserConnection::FEATURE_ADC_BAS0), adcFeature(UserConnection::FEATURE_ADC_BASE),
                  adcFeature(UserConnection::FEATURE_ADC_BZIP), adcFeature(UserConnection::FEATURE_ADC_TIGR),
                  adcFeature(UserConnection::FEATURE_ADC_MCN1), adcFeature(UserConnection::FEATURE_ADC_CPMI)} {
    if (SettingsManager::getInstance()->getBool(SettingsManager::UseUploadBundles))
        adcFeatures.push_back(adcFeature(UserConnection::FEATURE_ADC_UBN1));
}

std::vector<std::string> ConnectionManager::getNmdcFeatures() const {
    auto features = nmdcFeatures;
    if (compressTransfers())
        features.push_back(UserConnection::FEATURE_ZLIB_GET);
    return features;
}

std::vector<std::string> ConnectionManager::getAdcFeatures() const {
    auto features = adcFeatures;
    if (compressTransfers())
        features.push_back(adcFeature(UserConnection::FEATURE_ZLIB_GET));
    return features;
}

ConnectionManager::PeerFeatures ConnectionManager::readNmdcFeatures(const std::vector<std::string>& names) {
    static const FeatureFlags flagsByName = {
        {&UserConnection::FEATURE_MINISLOTS, UserConnection::FLAG_SUPPORTS_MINISLOTS},
        {&UserConnection::FEATURE_XML_BZLIST, UserConnection::FLAG_SUPPORTS_XML_BZLIST},
        {&UserConnection::FEATURE_ADCGET, UserConnection::FLAG_SUPPORTS_ADCGET},
        {&UserConnection::FEATURE_ZLIB_GET, UserConnection::FLAG_SUPPORTS_ZLIB_GET},
        {&UserConnection::FEATURE_TTHL, UserConnection::FLAG_SUPPORTS_TTHL},
        {&UserConnection::FEATURE_TTHF, UserConnection::FLAG_SUPPORTS_TTHF},
    };
    PeerFeatures features;
    for (const auto& name : names) {
        if (name == UserConnection::PRODUCT_TOKEN)
            features.sameFamily = true;
        features.flags |= flagOf(flagsByName, name);
    }
    return features;
}

ConnectionManager::PeerFeatures ConnectionManager::readAdcFeatures(const AdcCommand& sup) {
    static const FeatureFlags flagsByName = {
        {&UserConnection::FEATURE_ZLIB_GET, UserConnection::FLAG_SUPPORTS_ZLIB_GET},
        {&UserConnection::FEATURE_ADC_BZIP, UserConnection::FLAG_SUPPORTS_XML_BZLIST},
        {&UserConnection::FEATURE_ADC_MCN1, UserConnection::FLAG_MCN1},
        {&UserConnection::FEATURE_ADC_UBN1, UserConnection::FLAG_UBN1},
        {&UserConnection::FEATURE_ADC_CPMI, UserConnection::FLAG_CPMI},
    };
    PeerFeatures features;
    for (const auto& param : sup.getParameters()) {
        if (param.compare(0, ADC_FEATURE_PREFIX.size(), ADC_FEATURE_PREFIX) != 0)
            continue;
        const std::string name = param.substr(ADC_FEATURE_PREFIX.size());
        const bool bas0 = name == UserConnection::FEATURE_ADC_BAS0;
        if (bas0 || name == UserConnection::FEATURE_ADC_BASE) {
            features.base = true;
            features.flags |= UserConnection::FLAGS_ADC_BASE;
        }
        if (bas0 || name == UserConnection::FEATURE_ADC_TIGR)
            features.tiger = true;
        features.flags |= flagOf(flagsByName, name);
    }
    return features;
}
ConnectionManager::~ConnectionManager() = default;

std::string ConnectionManager::getPort() const {
    Lock l(cs);
    return port;
}

std::string ConnectionManager::getSecurePort() const {
    Lock l(cs);
    return securePort;
}

void ConnectionManager::listen() {
    stopListening();
    std::string plainPort, tlsPort;
    auto plain = listenOn(SettingsManager::InPort, plainPort);
    std::unique_ptr<Socket> secure;
    if (CryptoManager::getInstance() && CryptoManager::getInstance()->isTlsAvailable())
        secure = listenOn(SettingsManager::TLSPort, tlsPort);

    Lock l(cs);
    server = std::move(plain);
    port = plainPort;
    secureServer = std::move(secure);
    securePort = tlsPort;
}

void ConnectionManager::stopListening() {
    Lock l(cs);
    server.reset();
    secureServer.reset();
    port.clear();
    securePort.clear();
}

void ConnectionManager::addExpectedAdcConnection(const std::string& token, const std::string& cid,
                                                 const std::string& hubUrl) {
    Lock l(cs);
    expectedAdcConnections.emplace(token, std::make_pair(cid, hubUrl));
}

std::pair<std::string, std::string> ConnectionManager::findExpected(const ExpectedConnections& expected,
                                                                    const std::string& key) const {
    Lock l(cs);
    auto i = expected.find(key);
    return i == expected.end() ? std::pair<std::string, std::string>() : i->second;
}

std::pair<std::string, std::string> ConnectionManager::findExpectedAdcConnection(const std::string& token) const {
    return findExpected(expectedAdcConnections, token);
}

void ConnectionManager::expectNmdcConnection(const std::string& nick, const std::string& ownNick,
                                             const std::string& hubUrl) {
    Lock l(cs);
    expectedNmdcConnections.emplace(nick, std::make_pair(ownNick, hubUrl));
}

std::pair<std::string, std::string> ConnectionManager::findExpectedNmdcConnection(const std::string& nick) const {
    return findExpected(expectedNmdcConnections, nick);
}

void ConnectionManager::adcConnect(const OnlineUser&, const std::string&, const std::string&, bool) {}

void ConnectionManager::adcConnectWithNat(const OnlineUser&, const std::string&, const std::string&, int,
                                          const std::string&, bool) {}

void ConnectionManager::nmdcConnect(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::string&, bool) {}

void ConnectionManager::nmdcConnectWithNat(const std::string&, const std::string&, const std::string&, int,
                                           const std::string&, const std::string&, const std::string&, bool) {}

void ConnectionManager::failDownload(const std::string&, const std::string&, bool) {}

bool ConnectionManager::isMCNUser(const UserPtr&) const { return false; }

} // namespace vesk
