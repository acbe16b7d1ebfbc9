#include "modules/MenuApi.h"

#include "api/DeferredAnswer.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "api/WebUserManager.h"
#include "server/WebServerManager.h"
#include "settings/SettingSchema.h"

#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/PrivateChat.h>
#include <torvane/PrivateChatManager.h>
#include <torvane/SearchInstance.h>
#include <torvane/SearchManager.h>

#include <algorithm>
#include <string_view>

namespace webserver {

namespace {

const std::string queueBundleMenu = "queue_bundle";
const std::string queueFileMenu = "queue_file";
const std::string transferMenu = "transfer";
const std::string favoriteHubMenu = "favorite_hub";
const std::string shareRootMenu = "share_root";
const std::string userMenu = "user";
const std::string hintedUserMenu = "hinted_user";
const std::string extensionMenu = "extension";
const std::string hubUserMenu = "hub_user";
const std::string filelistItemMenu = "filelist_item";
const std::string groupedSearchResultMenu = "grouped_search_result";
const std::string hubMessageHighlightMenu = "hub_message_highlight";
const std::string privateChatMessageHighlightMenu = "private_chat_message_highlight";

// In the order in which the module registers them.
const std::vector<std::string> menuIds = {
    queueBundleMenu, queueFileMenu,   transferMenu,       favoriteHubMenu,         shareRootMenu,
    userMenu,        hintedUserMenu,  extensionMenu,      hubUserMenu,             filelistItemMenu,
    groupedSearchResultMenu, hubMessageHighlightMenu, privateChatMessageHighlightMenu,
};

const std::string entityField = "entity_id";

std::string hookName(const std::string& menuId) {
    return menuId + "_list_menuitems";
}

std::string eventName(const std::string& menuId) {
    return menuId + "_menuitem_selected";
}

SubscribableApiModule::SubscriptionNames eventNames() {
    SubscribableApiModule::SubscriptionNames names;
    std::transform(menuIds.begin(), menuIds.end(), std::back_inserter(names), eventName);
    return names;
}

// ---- The forms of one selected id ----

template <typename Id>
Id readId(const json& value, const std::string& field);

template <>
uint32_t readId<uint32_t>(const json& value, const std::string& field) {
    return JsonFields::parseInt<uint32_t>(field, value, false);
}

template <>
vesk::TTHValue readId<vesk::TTHValue>(const json& value, const std::string& field) {
    return RequestDecoder::parseTTHItem(value, field);
}

template <>
vesk::CID readId<vesk::CID>(const json& value, const std::string& field) {
    return RequestDecoder::parseKnownUserCidItem(value, field);
}

template <>
vesk::HintedUser readId<vesk::HintedUser>(const json& value, const std::string& field) {
    return RequestDecoder::parseHintedUserItem(value, field);
}

template <>
std::string readId<std::string>(const json& value, const std::string& field) {
    return JsonFields::parseString(field, value, false);
}

json writeId(uint32_t id) {
    return id;
}

json writeId(const vesk::TTHValue& tth) {
    return tth.toBase32();
}

json writeId(const vesk::CID& cid) {
    return cid.toBase32();
}

json writeId(const vesk::HintedUser& user) {
    return Serializer::hintedUserToJson(user);
}

json writeId(const std::string& text) {
    return text;
}

template <typename Ids>
json writeIds(const Ids& ids) {
    auto list = json::array();
    for (const auto& id : ids) {
        list.push_back(writeId(id));
    }
    return list;
}

// ---- The entities of the entity kinds ----

[[noreturn]] void refuseEntity(const std::string& field) {
    JsonFields::raiseFieldError(field, INVALID, "Invalid session ID");
}

template <typename Entity>
Entity requireEntity(Entity entity, const std::string& field) {
    if (!entity) {
        refuseEntity(field);
    }
    return entity;
}

template <typename Entity>
Entity readEntity(const json& value, const std::string& field);

template <>
MenuHub readEntity<MenuHub>(const json& value, const std::string& field) {
    const auto id = JsonFields::parseInt<uint32_t>(field, value, false);
    return requireEntity(vesk::ClientManager::getInstance()->findClient(id), field);
}

template <>
MenuSearchInstance readEntity<MenuSearchInstance>(const json& value, const std::string& field) {
    const auto id = JsonFields::parseInt<uint32_t>(field, value, false);
    return requireEntity(vesk::SearchManager::getInstance()->getSearchInstance(id), field);
}

template <>
MenuFilelist readEntity<MenuFilelist>(const json& value, const std::string& field) {
    return MenuApi::readFilelistEntity(value, field);
}

template <>
MenuPrivateChat readEntity<MenuPrivateChat>(const json& value, const std::string& field) {
    return MenuApi::readPrivateChatEntity(value, field);
}

// The entity is read before anything else of the body.
template <typename Entity>
Entity readRequestEntity(ApiRequest& request) {
    return readEntity<Entity>(JsonFields::lookupField(entityField, request.getRequestBody(), true), entityField);
}

json entityIdToJson(const MenuHub& hub) {
    return hub->getClientId();
}

json entityIdToJson(const MenuSearchInstance& instance) {
    return instance->getToken();
}

json entityIdToJson(const MenuFilelist& list) {
    return list->getUser()->getCID().toBase32();
}

json entityIdToJson(const MenuPrivateChat& chat) {
    return chat->getUser()->getCID().toBase32();
}

// ---- Answers ----

json iconToJson(const ContextMenuIcon& icon) {
    auto object = json::object();
    for (const auto& [kind, value] : icon) {
        object[kind] = value;
    }
    return object;
}

json itemsToJson(const GroupedContextMenuItemList& groups) {
    auto list = json::array();
    for (const auto& group : groups) {
        for (const auto& item : group->items) {
            list.push_back(MenuApi::menuItemToJson(item));
        }
    }
    return list;
}

json groupsToJson(const GroupedContextMenuItemList& groups) {
    auto list = json::array();
    for (const auto& group : groups) {
        list.push_back(MenuApi::groupedMenuItemToJson(group));
    }
    return list;
}

// The values of "form_value" with their names: an object's members, an array's elements by
// index, a scalar under the empty name, nothing for null.
std::vector<std::pair<std::string, json>> namedFormValues(const json& values) {
    std::vector<std::pair<std::string, json>> named;
    if (values.is_object()) {
        for (const auto& [name, value] : values.items()) {
            named.emplace_back(name, value);
        }
    } else if (values.is_array()) {
        for (size_t i = 0; i < values.size(); ++i) {
            named.emplace_back(std::to_string(i), values[i]);
        }
    } else if (!values.is_null()) {
        named.emplace_back(std::string(), values);
    }
    return named;
}

std::map<std::string, json> readFormValues(const json& body, const ExtensionSettingItem::List& definitions) {
    std::map<std::string, json> formValues;
    if (definitions.empty()) {
        return formValues;
    }
    // Indexed once, as a search per value would cost a large form the product of its fields and
    // values; ordered, as the keys are the client's own. The first definition of a key is kept.
    std::map<std::string_view, const ExtensionSettingItem*> definitionsByKey;
    for (const auto& definition : definitions) {
        definitionsByKey.emplace(definition.name, &definition);
    }
    for (const auto& [name, value] : namedFormValues(JsonFields::lookupField("form_value", body, true))) {
        const auto definition = definitionsByKey.find(name);
        if (definition == definitionsByKey.end()) {
            JsonFields::raiseFieldError(name, INVALID, "Definition for the value was not found");
        }
        formValues[name] = SettingSchema::validateValue(value, *definition->second);
    }
    return formValues;
}

std::string requiredText(const std::string& field, const json& body) {
    return JsonFields::parseString(field, JsonFields::lookupField(field, body, true), false);
}

} // namespace

MenuApi::MenuApi(Session* session)
    : HookApiModule(session, Access::ANY, eventNames(), Access::ANY),
      menuManager(session->getServer().getContextMenuManager()), userManager(session->getServer().getUserManager()) {
    menuManager.addListener(this);

    auto& m = menuManager;
    registerMenu(queueBundleMenu, m.queueBundleMenuHook, &ContextMenuManager::getQueueBundleMenu,
                 &ContextMenuManager::onClickQueueBundle);
    registerMenu(queueFileMenu, m.queueFileMenuHook, &ContextMenuManager::getQueueFileMenu,
                 &ContextMenuManager::onClickQueueFile);
    registerMenu(transferMenu, m.transferMenuHook, &ContextMenuManager::getTransferMenu,
                 &ContextMenuManager::onClickTransfer);
    registerMenu(favoriteHubMenu, m.favoriteHubMenuHook, &ContextMenuManager::getFavoriteHubMenu,
                 &ContextMenuManager::onClickFavoriteHub);
    registerMenu(shareRootMenu, m.shareRootMenuHook, &ContextMenuManager::getShareRootMenu,
                 &ContextMenuManager::onClickShareRoot);
    registerMenu(userMenu, m.userMenuHook, &ContextMenuManager::getUserMenu, &ContextMenuManager::onClickUser);
    registerMenu(hintedUserMenu, m.hintedUserMenuHook, &ContextMenuManager::getHintedUserMenu,
                 &ContextMenuManager::onClickHintedUser);
    registerMenu(extensionMenu, m.extensionMenuHook, &ContextMenuManager::getExtensionMenu,
                 &ContextMenuManager::onClickExtension);
    registerMenu(hubUserMenu, m.hubUserMenuHook, &ContextMenuManager::getHubUserMenu,
                 &ContextMenuManager::onClickHubUser);
    registerMenu(filelistItemMenu, m.filelistItemMenuHook, &ContextMenuManager::getFilelistItemMenu,
                 &ContextMenuManager::onClickFilelistItem);
    registerMenu(groupedSearchResultMenu, m.groupedSearchResultMenuHook,
                 &ContextMenuManager::getGroupedSearchResultMenu, &ContextMenuManager::onClickGroupedSearchResult);
    registerMenu(hubMessageHighlightMenu, m.hubMessageHighlightMenuHook,
                 &ContextMenuManager::getHubMessageHighlightMenu, &ContextMenuManager::onClickHubMessageHighlight);
    registerMenu(privateChatMessageHighlightMenu, m.privateChatMessageHighlightMenuHook,
                 &ContextMenuManager::getPrivateChatMessageHighlightMenu,
                 &ContextMenuManager::onClickPrivateChatMessageHighlight);
}

MenuApi::~MenuApi() {
    menuManager.removeListener(this);
}

// ---- Registration ----

template <typename Hook, typename Callback>
void MenuApi::registerMenuHook(const std::string& menuId, Hook& hook, Callback callback) {
    registerHook(
        hookName(menuId),
        [this, &hook, callback](vesk::ActionHookSubscriber&& subscriber) {
            return hook.addSubscriber(std::move(subscriber), callback, this);
        },
        [&hook](const std::string& id) { hook.removeSubscriber(id); }, [&hook] { return hook.getSubscribers(); });
}

template <typename Ids>
void MenuApi::registerMenuRoutes(const std::string& menuId, const std::function<ItemQuery<Ids>(ApiRequest&)>& queryOf,
                                 const std::function<SelectionHandler<Ids>(ApiRequest&)>& selectionOf) {
    addRoute(Access::ANY, ApiRequest::METHOD_POST, {literal(menuId), literal("select")},
             [this, selectionOf](ApiRequest& request) { return handleClickItem<Ids>(request, selectionOf(request)); });
    addRoute(Access::ANY, ApiRequest::METHOD_POST, {literal(menuId), literal("list")},
             [this, queryOf](ApiRequest& request) { return handleListItems<Ids>(request, queryOf(request)); });
    addRoute(Access::ANY, ApiRequest::METHOD_POST, {literal(menuId), literal("list_grouped")},
             [this, queryOf](ApiRequest& request) { return handleListItemsGrouped<Ids>(request, queryOf(request)); });
}

// A contributor's callback never touches its module unless the module's session is still known,
// and holds the session while it asks: a listing may run over a subscriber that left meanwhile.
template <typename Ids>
void MenuApi::registerMenu(const std::string& menuId, MenuHook<Ids>& hook,
                           Items (ContextMenuManager::*query)(const Ids&, const ListData&) const,
                           void (ContextMenuManager::*select)(const Ids&, const ClickData&)) {
    const auto sessionId = session->getId();
    auto& users = userManager;
    registerMenuHook(menuId, hook,
                     [menuId, sessionId, &users](MenuApi* module, const Ids& ids, const ListData& listData,
                                                 const Getter& getter) {
                         const auto alive = users.getSessionById(sessionId);
                         if (!alive || alive.get() != getter.getSubscriber().ownerKey) {
                             return HookResult{};
                         }
                         return module->listMenuItemsHook(menuId, writeIds(ids), listData, nullptr, getter);
                     });

    auto& manager = menuManager;
    registerMenuRoutes<Ids>(
        menuId,
        [&manager, query](ApiRequest&) -> ItemQuery<Ids> {
            return [&manager, query](const Ids& ids, const ListData& listData) { return (manager.*query)(ids, listData); };
        },
        [&manager, select](ApiRequest&) -> SelectionHandler<Ids> {
            return [&manager, select](const Ids& ids, const ClickData& clickData) { (manager.*select)(ids, clickData); };
        });
}

template <typename Ids, typename Entity>
void MenuApi::registerMenu(const std::string& menuId, EntityMenuHook<Ids, Entity>& hook,
                           Items (ContextMenuManager::*query)(const Ids&, const ListData&, const Entity&) const,
                           void (ContextMenuManager::*select)(const Ids&, const Entity&, const ClickData&)) {
    const auto sessionId = session->getId();
    auto& users = userManager;
    registerMenuHook(menuId, hook,
                     [menuId, sessionId, &users](MenuApi* module, const Ids& ids, const ListData& listData,
                                                 const Entity& entity, const Getter& getter) {
                         const auto alive = users.getSessionById(sessionId);
                         if (!alive || alive.get() != getter.getSubscriber().ownerKey) {
                             return HookResult{};
                         }
                         return module->listMenuItemsHook(menuId, writeIds(ids), listData, entityIdToJson(entity),
                                                          getter);
                     });

    // The query and the selection hold the entity until they are done, even if it closes meanwhile.
    auto& manager = menuManager;
    registerMenuRoutes<Ids>(
        menuId,
        [&manager, query](ApiRequest& request) -> ItemQuery<Ids> {
            auto entity = readRequestEntity<Entity>(request);
            return [&manager, query, entity](const Ids& ids, const ListData& listData) {
                return (manager.*query)(ids, listData, entity);
            };
        },
        [&manager, select](ApiRequest& request) -> SelectionHandler<Ids> {
            auto entity = readRequestEntity<Entity>(request);
            return [&manager, select, entity](const Ids& ids, const ClickData& clickData) {
                (manager.*select)(ids, entity, clickData);
            };
        });
}

// ---- Routes ----

template <typename Ids>
int MenuApi::postListing(ApiRequest& request, const ItemQuery<Ids>& query, json (*writeAnswer)(const Items& groups)) {
    const auto& body = request.getRequestBody();
    auto ids = readSelectedIds<Ids>(body, readId<typename Ids::value_type>);
    auto supports = JsonFields::readStringListWithDefault("supports", body, {});
    auto permissions = request.getSession()->getUser()->getPermissionList();
    const Session* caller = request.getSession().get();

    const DeferredAnswer answer(request.deferResponse());
    postTask([ids = std::move(ids), listData = ListData{caller, std::move(supports), std::move(permissions)}, query,
              writeAnswer, answer] { answer(200, writeAnswer(query(ids, listData))); });
    return 303;
}

template <typename Ids>
int MenuApi::handleListItems(ApiRequest& request, const ItemQuery<Ids>& query) {
    return postListing<Ids>(request, query, itemsToJson);
}

template <typename Ids>
int MenuApi::handleListItemsGrouped(ApiRequest& request, const ItemQuery<Ids>& query) {
    return postListing<Ids>(request, query, groupsToJson);
}

template <typename Ids>
int MenuApi::handleClickItem(ApiRequest& request, const SelectionHandler<Ids>& handler) {
    const auto& body = request.getRequestBody();
    const auto ids = readSelectedIds<Ids>(body, readId<typename Ids::value_type>);
    const auto clickData = readClickData(body, request.getSession()->getUser()->getPermissionList());
    handler(ids, clickData);
    return 204;
}

// ---- Talking to the own client ----

MenuApi::HookCompletionDataPtr MenuApi::fireMenuHook(const std::string& menuId, const json& selectedIds,
                                                     const ContextMenuItemListData& listData, const json& entityId,
                                                     const std::string& subscriberId) {
    // Read at every action, so a changed setting applies to the next listing.
    const auto timeout =
        session->getServer().getSettings().getSettingItem(WebServerSettings::LIST_MENUITEMS_HOOK_TIMEOUT).getNumber();
    return awaitHookActionOf(hookName(menuId), subscriberId, timeout,
                             [&] { return listDataToJson(selectedIds, listData, entityId); });
}

MenuApi::HookResult MenuApi::listMenuItemsHook(const std::string& menuId, const json& selectedIds,
                                               const ListData& listData, const json& entityId, const Getter& getter) {
    // The entries are credited to the entry asked, so only that subscription may answer.
    const auto completion = fireMenuHook(menuId, selectedIds, listData, entityId, getter.getSubscriber().id);
    return HookCompletionData::toResult<GroupedContextMenuItemPtr>(completion, getter, readGroupedMenuItem);
}

void MenuApi::onMenuItemSelected(const std::string& menuId, const json& selectedIds,
                                 const ContextMenuItemClickData& clickData, const json& entityId) {
    sendIfSubscribed(eventName(menuId),
                     [&] { return clickDataToJson(clickData, menuId, selectedIds, entityId); });
}

// Every session's module hears every selection, under the menu manager's listener lock: the ids
// are written only for a client that subscribed to the kind's event.
template <typename Ids>
void MenuApi::relaySelection(const std::string& menuId, const Ids& ids, const ClickData& clickData,
                             const json& entityId) {
    if (getSubscriptionState(eventName(menuId))) {
        onMenuItemSelected(menuId, writeIds(ids), clickData, entityId);
    }
}

// ---- Readers ----

ContextMenuItemClickData MenuApi::readClickData(const json& body, const WebUser::AccessList& permissions) {
    ContextMenuItemClickData clickData;
    clickData.hookId = requiredText("hook_id", body);
    clickData.menuItemId = requiredText("menuitem_id", body);
    clickData.supports = JsonFields::readStringListWithDefault("supports", body, {});
    clickData.formValues = readFormValues(body, readFormDefinitions(body));
    clickData.permissions = permissions;
    return clickData;
}

ContextMenuIcon MenuApi::readIcon(const json& icon) {
    ContextMenuIcon result;
    if (icon.is_null()) {
        return result;
    }
    if (!icon.is_object()) {
        JsonFields::raiseFieldError("icon", INVALID, "Field must be an object");
    }
    for (const auto& [kind, value] : icon.items()) {
        result.emplace(kind, value.get<std::string>());
    }
    return result;
}

ExtensionSettingItem::List MenuApi::readFormDefinitions(const json& holder) {
    const auto& definitions = JsonFields::lookupField("form_definitions", holder, false);
    if (definitions.is_null()) {
        return {};
    }
    if (!definitions.is_array()) {
        JsonFields::raiseFieldError("form_definitions", INVALID, "Field must be an array");
    }
    return SettingSchema::parseDefinitions(definitions);
}

ContextMenuItemPtr MenuApi::readMenuItem(const json& item, const vesk::ActionHookSubscriber& subscriber) {
    auto id = requiredText("id", item);
    auto title = requiredText("title", item);
    auto icon = readIcon(JsonFields::lookupField("icon", item, false));
    auto urls = JsonFields::readStringListWithDefault("urls", item, {});
    auto formDefinitions = readFormDefinitions(item);
    return std::make_shared<ContextMenuItem>(std::move(id), std::move(title), std::move(icon), subscriber,
                                             std::move(urls), std::move(formDefinitions));
}

GroupedContextMenuItemPtr MenuApi::readGroupedMenuItem(const json& data, const Getter& getter) {
    const auto& subscriber = getter.getSubscriber();
    const auto& entries = JsonFields::readArrayField("menuitems", data, true);
    const auto& titleValue = JsonFields::lookupField("title", data, false);
    auto title = JsonFields::parseString("title", titleValue, true);
    if (title.empty()) {
        title = subscriber.name;
    }
    auto icon = readIcon(JsonFields::lookupField("icon", data, false));

    ContextMenuItemList items;
    for (const auto& entry : entries) {
        items.push_back(readMenuItem(entry, subscriber));
    }
    return std::make_shared<GroupedContextMenuItem>(subscriber.id, std::move(title), std::move(icon), std::move(items));
}

MenuPrivateChat MenuApi::readPrivateChatEntity(const json& value, const std::string& field) {
    const auto user = RequestDecoder::userByCIDText(JsonFields::parseString(field, value, false), false);
    return requireEntity(vesk::PrivateChatManager::getInstance()->getChat(user), field);
}

MenuFilelist MenuApi::readFilelistEntity(const json& value, const std::string& field) {
    // The own list may be open, so the own CID is allowed.
    const auto user = RequestDecoder::userByCIDText(JsonFields::parseString(field, value, false), true);
    return requireEntity(vesk::DirectoryListingManager::getInstance()->findList(user), field);
}

// ---- Writers ----

json MenuApi::menuItemToJson(const ContextMenuItemPtr& item) {
    json formDefinitions;
    for (const auto& definition : item->formDefinitions) {
        formDefinitions.push_back(SettingSchema::definitionToJson(definition));
    }
    return {
        {"id", item->id},
        {"title", item->title},
        {"icon", iconToJson(item->icon)},
        {"hook_id", item->hook.id},
        {"urls", item->urls},
        {"form_definitions", formDefinitions},
    };
}

json MenuApi::groupedMenuItemToJson(const GroupedContextMenuItemPtr& group) {
    auto items = json::array();
    for (const auto& item : group->items) {
        items.push_back(menuItemToJson(item));
    }
    return {
        {"id", group->id},
        {"title", group->title},
        {"icon", iconToJson(group->icon)},
        {"items", std::move(items)},
    };
}

json MenuApi::listDataToJson(const json& selectedIds, const ContextMenuItemListData& listData, const json& entityId) {
    return {
        {"selected_ids", selectedIds},
        {"permissions", Serializer::permissionsToJson(listData.permissions)},
        {"entity_id", entityId},
        {"supports", listData.supports},
    };
}

json MenuApi::clickDataToJson(const ContextMenuItemClickData& clickData, const std::string& menuId,
                              const json& selectedIds, const json& entityId) {
    auto formValues = json::object();
    for (const auto& [name, value] : clickData.formValues) {
        formValues[name] = value;
    }
    return {
        {"hook_id", clickData.hookId},
        {"menu_id", menuId},
        {"menuitem_id", clickData.menuItemId},
        {"selected_ids", selectedIds},
        {"entity_id", entityId},
        {"permissions", Serializer::permissionsToJson(clickData.permissions)},
        {"supports", clickData.supports},
        {"form_values", std::move(formValues)},
    };
}

// ---- Selections ----

void MenuApi::on(QueueBundleMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept {
    relaySelection(queueBundleMenu, ids, clickData, nullptr);
}

void MenuApi::on(QueueFileMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept {
    relaySelection(queueFileMenu, ids, clickData, nullptr);
}

void MenuApi::on(TransferMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept {
    relaySelection(transferMenu, ids, clickData, nullptr);
}

void MenuApi::on(ShareRootMenuSelected, const MenuTTHIds& ids, const ClickData& clickData) noexcept {
    relaySelection(shareRootMenu, ids, clickData, nullptr);
}

void MenuApi::on(FavoriteHubMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept {
    relaySelection(favoriteHubMenu, ids, clickData, nullptr);
}

void MenuApi::on(UserMenuSelected, const MenuCIDIds& ids, const ClickData& clickData) noexcept {
    relaySelection(userMenu, ids, clickData, nullptr);
}

void MenuApi::on(HintedUserMenuSelected, const MenuHintedUserIds& ids, const ClickData& clickData) noexcept {
    relaySelection(hintedUserMenu, ids, clickData, nullptr);
}

void MenuApi::on(ExtensionMenuSelected, const MenuTextIds& ids, const ClickData& clickData) noexcept {
    relaySelection(extensionMenu, ids, clickData, nullptr);
}

void MenuApi::on(FilelistItemMenuSelected, const MenuNumberIds& ids, const MenuFilelist& list,
                 const ClickData& clickData) noexcept {
    relaySelection(filelistItemMenu, ids, clickData, entityIdToJson(list));
}

void MenuApi::on(GroupedSearchResultMenuSelected, const MenuTTHIds& ids, const MenuSearchInstance& instance,
                 const ClickData& clickData) noexcept {
    relaySelection(groupedSearchResultMenu, ids, clickData, entityIdToJson(instance));
}

void MenuApi::on(HubUserMenuSelected, const MenuNumberIds& ids, const MenuHub& hub, const ClickData& clickData) noexcept {
    relaySelection(hubUserMenu, ids, clickData, entityIdToJson(hub));
}

void MenuApi::on(HubMessageHighlightMenuSelected, const MenuNumberIds& ids, const MenuHub& hub,
                 const ClickData& clickData) noexcept {
    relaySelection(hubMessageHighlightMenu, ids, clickData, entityIdToJson(hub));
}

void MenuApi::on(PrivateChatMessageHighlightMenuSelected, const MenuNumberIds& ids, const MenuPrivateChat& chat,
                 const ClickData& clickData) noexcept {
    relaySelection(privateChatMessageHighlightMenu, ids, clickData, entityIdToJson(chat));
}

} // namespace webserver
