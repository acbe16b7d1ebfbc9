#pragma once

#include "webapi/modules/ManagersApiFixture.h"

#include "support/Eventually.h"
#include "support/NcdcProcess.h"
#include "support/UhubProcess.h"

#include <torvane/Client.h>
#include <torvane/ClientManager.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace webserver::test {

// The API with our client logged in to a real uhub, and a real ncdc started beside it.
class NcdcHubApiFixture : public ManagersApiFixture {
protected:
    explicit NcdcHubApiFixture(const std::vector<std::string>& listeners) : ManagersApiFixture(listeners) {}

    void SetUp() override {
        if (!vesk::test::NcdcProcess::available() || !vesk::test::UhubProcess::available()) {
            GTEST_SKIP() << "ncdc, tmux or uhub is not installed";
        }
        uhub.emplace();
        client = vesk::ClientManager::getInstance()->createClient(uhub->url());
        client->connect();
        ASSERT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }));
        ncdc.emplace();
    }

    ~NcdcHubApiFixture() override {
        ncdc.reset();
        vesk::ClientManager::getInstance()->removeAllClients();
    }

    // Set-up went on to the end: neither skipped nor failed.
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

    std::optional<vesk::test::UhubProcess> uhub;
    std::optional<vesk::test::NcdcProcess> ncdc;
    vesk::ClientPtr client;
};

} // namespace webserver::test
