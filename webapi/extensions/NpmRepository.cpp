#include "extensions/NpmRepository.h"

#include <torvane/HttpDownload.h>
#include <torvane/ResourceManager.h>
#include <torvane/Utf8.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace webserver {

using nlohmann::json;
using vesk::LogMessage;
using vesk::ResourceManager;

namespace {

const std::string& localized(ResourceManager::StringId id) {
    return ResourceManager::getString(id);
}

std::mutex registryUrlMutex;
std::string registryUrl = NpmRepository::defaultRegistryUrl;

// The library's own type error for anything but an object, without copying the value.
const json& requireObject(const json& value) {
    if (!value.is_object())
        value.get<json::object_t>();
    return value;
}

[[noreturn]] void throwInvalidVersion() {
    throw std::invalid_argument("semver::version::from_string invalid version.");
}

// A run of decimal digits worth at most 255, starting at position; position moves past it.
uint8_t readComponent(const std::string& text, size_t& position) {
    const size_t start = position;
    unsigned value = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[position] - '0');
        if (value > 255)
            throwInvalidVersion();
        ++position;
    }
    if (position == start)
        throwInvalidVersion();
    return static_cast<uint8_t>(value);
}

void expect(const std::string& text, size_t& position, char separator) {
    if (position >= text.size() || text[position] != separator)
        throwInvalidVersion();
    ++position;
}

NpmRepository::PreRelease readPreReleaseTag(const std::string& text, size_t& position) {
    const size_t end = std::min(text.find('.', position), text.size());
    const std::string tag = vesk::Utf8::toLower(text.substr(position, end - position));
    position = end;
    if (tag == "alpha")
        return NpmRepository::PreRelease::Alpha;
    if (tag == "beta")
        return NpmRepository::PreRelease::Beta;
    if (tag == "rc")
        return NpmRepository::PreRelease::Rc;
    throwInvalidVersion();
}

} // namespace

bool NpmRepository::Version::operator<(const Version& other) const noexcept {
    return std::tie(major, minor, patch, preRelease, preReleaseNumber) <
           std::tie(other.major, other.minor, other.patch, other.preRelease, other.preReleaseNumber);
}

bool NpmRepository::Version::operator==(const Version& other) const noexcept {
    return !(*this < other) && !(other < *this);
}

NpmRepository::NpmRepository(UpdateCallback updateCallback, MessageCallback messageCallback)
    : updateCallback(std::move(updateCallback)), messageCallback(std::move(messageCallback)) {}

NpmRepository::~NpmRepository() {
    // Downloads end by their size limit and time-outs, so this wait ends too.
    while (hasPendingRequests())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void NpmRepository::setRegistryUrl(const std::string& url) {
    std::lock_guard<std::mutex> l(registryUrlMutex);
    registryUrl = url;
}

std::string NpmRepository::getRegistryUrl() {
    std::lock_guard<std::mutex> l(registryUrlMutex);
    return registryUrl;
}

NpmRepository::Version NpmRepository::parseVersion(const std::string& text) {
    Version version;
    size_t position = 0;
    version.major = readComponent(text, position);
    expect(text, position, '.');
    version.minor = readComponent(text, position);
    expect(text, position, '.');
    version.patch = readComponent(text, position);
    if (position < text.size()) {
        expect(text, position, '-');
        version.preRelease = readPreReleaseTag(text, position);
        if (position < text.size()) {
            expect(text, position, '.');
            version.preReleaseNumber = readComponent(text, position);
        }
    }
    if (position != text.size())
        throwInvalidVersion();
    return version;
}

void NpmRepository::checkUpdates(const std::string& name, const std::string& installedVersion) {
    vesk::HttpRequestOptions options;
    options.headers = { { "Accept", "application/vnd.npm.install-v1+json" } };
    options.maxBodyBytes = maxDocumentBytes;
    options.noDataTimeoutMillis = noDataTimeoutMillis;
    options.timeLimitMillis = timeLimitMillis;

    // With a check of the package pending, none is started.
    pendingChecks.start(name, [&] {
        return std::make_shared<vesk::HttpDownload>(
            getRegistryUrl() + name, [this, name, installedVersion] { onDownloadCompleted(name, installedVersion); },
            options);
    });
}

void NpmRepository::onDownloadCompleted(const std::string& name, const std::string& installedVersion) {
    if (const auto download = pendingChecks.find(name)) {
        const auto failure = [&](const std::string& reason) {
            messageCallback(vesk::formatText(localized(ResourceManager::WebExtensionUpdateCheckFailed), name, reason),
                            LogMessage::SEV_ERROR);
        };
        if (download->body.empty()) {
            failure(download->resultText);
        } else {
            try {
                onPackageInfoDownloaded(download->body, name, installedVersion);
            } catch (const std::exception& e) {
                failure(e.what());
            }
        }
    }
    pendingChecks.remove(name);
}

void NpmRepository::onPackageInfoDownloaded(const std::string& body, const std::string& name,
                                            const std::string& installedVersion) {
    const bool installed = !installedVersion.empty();
    const Version current = installed ? parseVersion(installedVersion) : Version();

    const auto document = json::parse(body);
    const auto& versions = document.at("versions");
    if (versions.is_null() || (versions.is_array() && versions.empty()))
        return;

    // Read in place: a copy recurses as deep as the answer nests, and an answer of a few kilobytes
    // can nest deep enough to exhaust the thread's stack.
    requireObject(versions);
    std::vector<std::pair<Version, std::string>> releases;
    for (const auto& release : versions.items())
        releases.emplace_back(parseVersion(release.key()), release.key());
    std::stable_sort(releases.begin(), releases.end(),
                     [](const auto& a, const auto& b) { return b.first < a.first; });

    for (const auto& [version, text] : releases) {
        if (!version.isStable())
            continue;
        if (installed && version.major > current.major) {
            messageCallback(vesk::formatText(localized(ResourceManager::WebExtensionMajorUpdate), text, name),
                            LogMessage::SEV_INFO);
            continue;
        }
        if (installed && (version.major < current.major || !(current < version)))
            return;

        // Only the chosen release's "dist" is read; it must be an object.
        const auto& dist = requireObject(versions.at(text).at("dist"));
        const auto tarball = dist.at("tarball").get<std::string>();
        const auto shasum = dist.at("shasum").get<std::string>();
        // An empty digest would let the download skip its check and run whatever arrived.
        if (shasum.empty())
            throw std::invalid_argument("the release " + text + " has no checksum");
        updateCallback(name, tarball, shasum);
        return;
    }
}

bool NpmRepository::hasPendingRequests() const {
    return !pendingChecks.empty();
}

} // namespace webserver
