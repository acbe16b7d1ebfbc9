// Menu requests and contributors' answers from hostile JSON. The first byte picks the reader: the
// selected ids of each id form, the click data of a selection, or a contributor's answer. A request
// may only fail with a field error or a 400 text; an answer is read into a group or becomes the
// contributor's "invalid_hook_data" rejection, never an exception.
#include "support/FuzzEnvironment.h"

#include "api/JsonException.h"
#include "api/RequestDecoder.h"
#include "modules/MenuApi.h"

#include <torvane/ClientManager.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using nlohmann::json;
using vesk::fuzz::FuzzEnvironment;
using webserver::MenuApi;

template <typename Ids>
void readIds(const json& body) {
    const MenuApi::IdReader<typename Ids::value_type> reader = [](const json& value, const std::string& field) {
        if constexpr (std::is_same_v<typename Ids::value_type, uint32_t>) {
            return webserver::JsonFields::parseInt<uint32_t>(field, value, false);
        } else if constexpr (std::is_same_v<typename Ids::value_type, vesk::TTHValue>) {
            return webserver::RequestDecoder::parseTTHItem(value, field);
        } else if constexpr (std::is_same_v<typename Ids::value_type, vesk::CID>) {
            return webserver::RequestDecoder::parseKnownUserCidItem(value, field);
        } else {
            return webserver::RequestDecoder::parseHintedUserItem(value, field);
        }
    };
    const auto ids = MenuApi::readSelectedIds<Ids>(body, reader);
    FuzzEnvironment::require(!ids.empty(), "a selection of at least one id");
}

void readRequest(uint8_t selector, const json& body) {
    try {
        switch (selector % 5) {
        case 0: readIds<webserver::MenuNumberIds>(body); break;
        case 1: readIds<webserver::MenuTTHIds>(body); break;
        case 2: readIds<webserver::MenuCIDIds>(body); break;
        case 3: readIds<webserver::MenuHintedUserIds>(body); break;
        default: MenuApi::readClickData(body, {webserver::Access::ADMIN}); break;
        }
    } catch (const webserver::JsonException&) {
    } catch (const std::invalid_argument&) {
    }
}

void readAnswer(const json& data) {
    const vesk::ActionHookSubscriber subscriber("fuzz-hook", "Fuzz", nullptr);
    const MenuApi::Getter getter(subscriber);
    const auto completion = std::make_shared<webserver::HookApiModule::HookCompletionData>(false, data);
    const auto result = webserver::HookApiModule::HookCompletionData::toResult<webserver::GroupedContextMenuItemPtr>(
        completion, getter, MenuApi::readGroupedMenuItem);
    if (result.data) {
        FuzzEnvironment::require(result.data->data->id == subscriber.id, "the group of the answering subscriber");
        MenuApi::groupedMenuItemToJson(result.data->data).dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        FuzzEnvironment::require(result.error && result.error->rejectId == "invalid_hook_data",
                                 "an unreadable answer refused as invalid data");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    // CIDs are looked up in the registry.
    if (!vesk::ClientManager::getInstance())
        vesk::ClientManager::newInstance();
    if (size < 1)
        return 0;

    const auto body = json::parse(data + 1, data + size, nullptr, false);
    if (body.is_discarded())
        return 0;
    if (data[0] < 128) {
        readRequest(data[0], body);
    } else {
        readAnswer(body);
    }
    return 0;
}
