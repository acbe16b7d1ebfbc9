#include "support/ShareDiskEnvironment.h"

#include <torvane/LogMessage.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace vesk::test {

namespace {

constexpr auto waitLimit = std::chrono::seconds(10);

} // namespace

ShareDiskEnvironment::ShareDiskEnvironment(const std::string& settingsFile) {
    if (!settingsFile.empty())
        config.write("Veskline.xml", settingsFile);
    // Nothing of the tests belongs in a log file.
    settings().setBool(SettingsManager::LogSystem, false);
    LogManager::getInstance()->addListener(&log);
    settings().load(message);
    settings().setBool(SettingsManager::LogSystem, false);
    // After the share, so the share has handled each event that is counted here.
    share().addListener(this);
    hasher().addListener(this);
    hasher().startHashing(loader);
}

ShareDiskEnvironment::~ShareDiskEnvironment() {
    share().abortRefresh();
    hasher().shutdownHashing();
    hasher().removeListener(this);
    share().removeListener(this);
    LogManager::getInstance()->removeListener(&log);
}

void ShareDiskEnvironment::writeFile(const std::string& relative, size_t size) const {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = relative[i % relative.size()];
    files.write(relative, content);
}

void ShareDiskEnvironment::addRoot(const std::string& relative, const std::string& virtualName) {
    const auto before = completions().size();
    auto info = std::make_shared<ShareDirectoryInfo>(files.file(relative), virtualName, false,
                                                     ShareManager::ProfileTokenSet{defaultProfile()});
    ASSERT_TRUE(share().addRootDirectory(info));
    ASSERT_TRUE(waitForCompletions(before + 1));
}

ShareDiskEnvironment::Completion ShareDiskEnvironment::refreshBlocking(uint8_t type) {
    const auto before = completions().size();
    const auto result = share().refresh(type, PRIORITY_BLOCKING);
    EXPECT_EQ(result.result, RefreshQueueResult::STARTED);
    EXPECT_TRUE(waitForCompletions(before + 1));
    return completions().back();
}

void ShareDiskEnvironment::refreshAndHash(size_t newFiles) {
    const auto before = hashedCount();
    refreshBlocking();
    EXPECT_TRUE(waitForHashed(before + newFiles));
}

void ShareDiskEnvironment::on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool done,
                              const ShareRefreshStats& stats) noexcept {
    std::lock_guard<std::mutex> l(cs);
    completed.push_back({task.type, done, stats});
    changed.notify_all();
}

void ShareDiskEnvironment::on(HashManagerListener::FileHashed, const std::string&, const HashedFile&) noexcept {
    std::lock_guard<std::mutex> l(cs);
    ++hashed;
    changed.notify_all();
}

bool ShareDiskEnvironment::waitForCompletions(size_t count) {
    {
        std::unique_lock<std::mutex> l(cs);
        if (!changed.wait_for(l, waitLimit, [&] { return completed.size() >= count; }))
            return false;
    }
    // A task leaves the queue just after it has reported its completion.
    return eventually([this] { return share().getRefreshTasks().empty(); });
}

std::vector<ShareDiskEnvironment::Completion> ShareDiskEnvironment::completions() {
    std::lock_guard<std::mutex> l(cs);
    return completed;
}

bool ShareDiskEnvironment::waitForHashed(size_t total) {
    std::unique_lock<std::mutex> l(cs);
    return changed.wait_for(l, waitLimit, [&] { return hashed >= total; });
}

size_t ShareDiskEnvironment::hashedCount() {
    std::lock_guard<std::mutex> l(cs);
    return hashed;
}

std::vector<std::string> ShareDiskEnvironment::logTexts() {
    std::vector<std::string> texts;
    for (const auto& message : log.received())
        texts.push_back(message->getText());
    return texts;
}

bool ShareDiskEnvironment::logged(const std::string& text) {
    const auto texts = logTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool ShareDiskEnvironment::loggedStartingWith(const std::string& prefix) {
    const auto texts = logTexts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
}

const ShareManager::File* ShareDiskEnvironment::findFile(const std::string& realPath) {
    auto directory = share().findDirectory(Util::getFilePath(realPath));
    if (!directory)
        return nullptr;
    return directory->findFileLower(Utf8::toLower(Util::getFileName(realPath)));
}

} // namespace vesk::test
