// Hostile JSON bodies into the readers of bundle additions and of the queue hooks' answers, as a
// directory addition's task and the hook callbacks run them. The first byte picks the reader; every
// failure must be a field error (answered 422, or 400 from a task) or a refused value (400).
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"

#include "api/JsonException.h"
#include "api/RequestDecoder.h"
#include "api/Session.h"
#include "api/WebUser.h"
#include "modules/QueueApi.h"
#include "server/WebServerManager.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using vesk::fuzz::FuzzEnvironment;
using namespace webserver;

struct Readers {
    Readers() {
        vesk::fuzz::makeHubManagers();
        WebServerManager::newInstance();
        session = std::make_shared<Session>(std::make_shared<WebUser>("fuzz", std::string(), true), "token",
                                            Session::TYPE_PLAIN, *WebServerManager::getInstance(), 0, "127.0.0.1");
    }

    SessionPtr session;
    const vesk::ActionHookSubscriber subscriber{"fuzz", "Fuzz", nullptr};
};

Readers& readers() {
    static Readers instance;
    return instance;
}

void read(uint8_t choice, const json& body) {
    auto& r = readers();
    switch (choice % 5) {
        case 0:
            QueueApi::readBundleFiles(body.is_array() ? body : json::array({body}));
            break;
        case 1:
            QueueApi::getBundleAddHookDeserializer(r.session.get())(
                body, vesk::ActionHookDataGetter<vesk::BundleAddHookResult>(r.subscriber));
            break;
        case 2:
            QueueApi::getBundleFileAddHookDeserializer()(
                body, vesk::ActionHookDataGetter<vesk::BundleFileAddHookResult>(r.subscriber));
            break;
        case 3: {
            std::string directory;
            std::string name;
            auto priority = vesk::Priority::DEFAULT;
            RequestDecoder::readDownloadOptions(body, *r.session, directory, name, priority);
            break;
        }
        default:
            RequestDecoder::readOptionalHintedUser(body, false, true);
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto body = json::parse(data + 1, data + size, nullptr, false);
    if (body.is_discarded()) {
        return 0;
    }
    try {
        read(data[0], body);
    } catch (const JsonException& e) {
        const auto& error = e.getErrorJson();
        FuzzEnvironment::require(error.contains("field") && error.contains("code") && error.contains("message"),
                                 "a field error object");
    } catch (const std::invalid_argument&) {
        // A value that names nothing: 400 with its text.
    } catch (const std::domain_error&) {
        // 400 as well.
    }
    return 0;
}
