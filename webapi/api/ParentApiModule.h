#ifndef TORVANE_WEBAPI_PARENTAPIMODULE_H
#define TORVANE_WEBAPI_PARENTAPIMODULE_H

#include "api/ApiModule.h"
#include "api/RequestException.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "server/WebServerManager.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace webserver {

// The entity id of a path's digits (the route lets only digits through); a number beyond the id
// range names no entity: 404 as for an id without one.
inline uint32_t parseEntityId(const std::string& text) {
    const auto digits = text.find_first_not_of('0');
    const auto significant = digits == std::string::npos ? std::string("0") : text.substr(digits);
    const auto id = significant.size() > 10 ? std::numeric_limits<uint64_t>::max() : std::stoull(significant);
    if (id > std::numeric_limits<uint32_t>::max()) {
        throw RequestException(404, "Entity " + text + " was not found");
    }
    return static_cast<uint32_t>(id);
}

// The module of a section that keeps one entity module per core entity (a hub, a chat, ...), keyed
// by the entity's id: it lists them, answers for one, and forwards every request whose path starts
// with an id to that entity's module, which checks its own permissions. It also accepts section-wide
// subscriptions to the entity modules' events.
//
// Threads: subModuleLock guards subModuleMap; entity modules are initialised and destroyed outside
// it, and serialisers run under its shared side (they must not take it exclusively). The concrete
// module posts the core's entity announcements with postOrderedTask, so they take effect in the
// order the core made them.
template <class IdType, class ItemType, class BaseType>
class ParentApiModule : public BaseType {
public:
    using ItemPtr = std::shared_ptr<ItemType>;
    using IdParser = std::function<IdType(const std::string& text)>;
    using ChildSerializer = std::function<json(const ItemType& item)>;
    using SubscriptionNames = SubscribableApiModule::SubscriptionNames;

    // The base takes (session, access, subscriptions) and then the trailing arguments, such as a
    // hook module's hook access. Removing an entity may need more than viewing it.
    template <class... BaseArgs>
    ParentApiModule(const ApiModule::RouteParam& idParam, Access access, Access removalAccess, Session* session,
                    const SubscriptionNames& subscriptions, const SubscriptionNames& childSubscriptions,
                    IdParser idParser, ChildSerializer childSerializer, BaseArgs&&... baseArgs)
        : BaseType(session, access, subscriptions, std::forward<BaseArgs>(baseArgs)...),
          idParser(std::move(idParser)), childSerializer(std::move(childSerializer)), idParamName(idParam.name),
          orderedTasks(session->getServer().makeTaskStrand()) {
        this->addRoute(access, ApiRequest::METHOD_GET, {idParam},
                       [this](ApiRequest& request) { return handleGetSubmodule(request); });
        this->addRoute(removalAccess, ApiRequest::METHOD_DELETE, {idParam},
                       [this](ApiRequest& request) { return handleDeleteSubmodule(request); });
        this->addRoute(access, ApiRequest::METHOD_GET, {},
                       [this](ApiRequest& request) { return handleGetSubmodules(request); });
        this->addRoute(Access::ANY, ApiRequest::METHOD_ANY_PREFIX, {idParam},
                       [this](ApiRequest& request) { return forwardSubModuleRequest(request); });
        for (const auto& name : childSubscriptions) {
            SubscribableApiModule::createSubscription(name);
        }
    }

    ~ParentApiModule() override { releaseSubModules(); }

    // Attaches the built module to the session, then stores and initialises it. An id that is
    // present keeps its module, and the new one is not initialised: it stops taking session events
    // at once, since its caller drops it as a removal would.
    bool addSubModule(const IdType& id, const ItemPtr& item) {
        item->attachToSession();
        bool added;
        {
            std::unique_lock<std::shared_mutex> l(subModuleLock);
            added = subModuleMap.emplace(id, item).second;
        }
        if (!added) {
            item->stopSessionEvents();
            return false;
        }
        item->init();
        return true;
    }

    // The module is destroyed by the last holder, outside the lock.
    void removeSubModule(const IdType& id) {
        ItemPtr item;
        {
            std::unique_lock<std::shared_mutex> l(subModuleLock);
            const auto i = subModuleMap.find(id);
            if (i == subModuleMap.end()) {
                return;
            }
            item = std::move(i->second);
            subModuleMap.erase(i);
        }
        item->stopSessionEvents();
    }

    // For a module whose entity may no longer carry the id it was added under. The removed modules
    // are destroyed after the lock is released.
    template <class Predicate>
    void removeSubModulesIf(const Predicate& accepts) {
        std::vector<ItemPtr> removed;
        {
            std::unique_lock<std::shared_mutex> l(subModuleLock);
            for (auto i = subModuleMap.begin(); i != subModuleMap.end();) {
                if (accepts(*i->second)) {
                    removed.push_back(std::move(i->second));
                    i = subModuleMap.erase(i);
                } else {
                    ++i;
                }
            }
        }
        for (const auto& item : removed) {
            item->stopSessionEvents();
        }
    }

    ItemPtr findSubModule(const IdType& id) const {
        std::shared_lock<std::shared_mutex> l(subModuleLock);
        const auto i = subModuleMap.find(id);
        return i == subModuleMap.end() ? nullptr : i->second;
    }

    ItemPtr requireSubModule(ApiRequest& request) const {
        const auto& text = request.textParam(idParamName);
        if (auto item = findSubModuleByText(text)) {
            return item;
        }
        throw RequestException(404, "Entity " + text + " was not found");
    }

protected:
    // Closes or removes the entity of a module that exists.
    virtual int deleteSubmodule(ApiRequest& request, ItemType& item) = 0;

    void postOrderedTask(ApiModule::Task task) {
        this->session->getServer().postTask(orderedTasks, this->getAsyncWrapper(std::move(task)));
    }

    // Destroys the entities, outside the lock. A derived module whose entities are called from other
    // threads (event listeners) calls it first in its own destructor, so that no entity reaches the
    // module while it is being taken apart.
    void releaseSubModules() {
        std::map<IdType, ItemPtr> released;
        {
            std::unique_lock<std::shared_mutex> l(subModuleLock);
            released.swap(subModuleMap);
        }
        for (const auto& entry : released) {
            entry.second->stopSessionEvents();
        }
    }

private:
    int handleGetSubmodules(ApiRequest& request) {
        auto list = json::array();
        {
            std::shared_lock<std::shared_mutex> l(subModuleLock);
            for (const auto& [id, item] : subModuleMap) {
                list.push_back(childSerializer(*item));
            }
        }
        request.setResponseData(std::move(list));
        return 200;
    }

    int handleGetSubmodule(ApiRequest& request) {
        request.setResponseData(childSerializer(*requireSubModule(request)));
        return 200;
    }

    int handleDeleteSubmodule(ApiRequest& request) { return deleteSubmodule(request, *requireSubModule(request)); }

    ItemPtr findSubModuleByText(const std::string& text) const {
        try {
            return findSubModule(idParser(text));
        } catch (const std::invalid_argument&) {
            // The route's pattern lets through texts that name no entity, as a CID with 0, 1, 8 or 9.
            return nullptr;
        }
    }

    int forwardSubModuleRequest(ApiRequest& request) {
        const auto item = requireSubModule(request);
        request.popParams(1);
        return item->routeRequest(request);
    }

    mutable std::shared_mutex subModuleLock;
    std::map<IdType, ItemPtr> subModuleMap;
    const IdParser idParser;
    const ChildSerializer childSerializer;
    const std::string idParamName;
    const WebServerManager::TaskStrand orderedTasks;
};

} // namespace webserver

#endif
