#include "support/ShareTestEnvironment.h"

namespace vesk::test {

namespace {

std::string flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

void ShareEventRecorder::on(ProfileAdded, int profile) noexcept {
    record("ProfileAdded " + std::to_string(profile));
}

void ShareEventRecorder::on(ProfileUpdated, int profile, bool majorChange) noexcept {
    record("ProfileUpdated " + std::to_string(profile) + " " + flag(majorChange));
}

void ShareEventRecorder::on(ProfileRemoved, int profile) noexcept {
    record("ProfileRemoved " + std::to_string(profile));
}

void ShareEventRecorder::on(DefaultProfileChanged, int oldDefault, int newDefault) noexcept {
    record("DefaultProfileChanged " + std::to_string(oldDefault) + " " + std::to_string(newDefault));
}

void ShareEventRecorder::on(RootRemoved, const std::string& path) noexcept {
    record("RootRemoved " + path);
}

void ShareEventRecorder::on(RootRefreshState, const std::string& path) noexcept {
    record("RootRefreshState " + path);
}

void ShareEventRecorder::on(ExcludeAdded, const std::string& path) noexcept {
    record("ExcludeAdded " + path);
}

void ShareEventRecorder::on(ExcludeRemoved, const std::string& path) noexcept {
    record("ExcludeRemoved " + path);
}

void ShareEventRecorder::on(TempFileAdded, const TempShareInfo& item) noexcept {
    record("TempFileAdded " + item.name);
}

void ShareEventRecorder::on(TempFileRemoved, const TempShareInfo& item) noexcept {
    record("TempFileRemoved " + item.name);
}

std::vector<std::string> ShareEventRecorder::events() {
    std::lock_guard<std::mutex> l(cs);
    return recorded;
}

void ShareEventRecorder::clear() {
    std::lock_guard<std::mutex> l(cs);
    recorded.clear();
}

void ShareEventRecorder::record(const std::string& event) {
    std::lock_guard<std::mutex> l(cs);
    recorded.push_back(event);
}

ShareTestEnvironment::ShareTestEnvironment() {
    share().addListener(&events);
    LogManager::getInstance()->addListener(&log);
}

ShareTestEnvironment::~ShareTestEnvironment() {
    LogManager::getInstance()->removeListener(&log);
    share().removeListener(&events);
}

void ShareTestEnvironment::addProfiles(const std::vector<std::pair<int, std::string>>& profiles) {
    share().addProfile(std::make_shared<ShareProfile>("Share hidden", ShareManager::PROFILE_HIDDEN));
    for (const auto& profile : profiles)
        share().addProfile(std::make_shared<ShareProfile>(profile.second, profile.first));
    events.clear();
}

} // namespace vesk::test
