#ifndef TORVANE_WEBAPI_SUBAPIMODULE_H
#define TORVANE_WEBAPI_SUBAPIMODULE_H

#include "api/ParentApiModule.h"
#include "api/Serializer.h"
#include "api/SubscribableApiModule.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace webserver {

// The module of one entity of a parent module. Its events carry the entity's "id" and go out when
// the session subscribed on the entity or on the whole section. Its tasks and timer ticks run only
// while this very session exists and the parent still holds this very module under its key (an
// entity opened again under the key has another); the wrappers take the parent, the key, the
// module's serial number and the session's id and serial number when they are made, so a run never
// touches a module that is gone, and holds the module for as long as it runs. The serial, not the address, tells modules
// apart: a successor may be given the memory of the module it replaces.
// The parent owns the module and outlives it.
template <class ParentIdType, class ItemType, class IdJsonType, class ParentBaseType>
class SubApiModule : public SubscribableApiModule {
public:
    using ParentType = ParentApiModule<ParentIdType, ItemType, ParentBaseType>;

    SubApiModule(ParentType* parent, IdJsonType entityId, const SubscriptionNames& subscriptions)
        : SubscribableApiModule(parent->getSession(), parent->getSubscriptionAccess(), subscriptions), parent(parent),
          entityId(std::move(entityId)), entityIdText(Serializer::toJsonText(this->entityId)) {}

    // Called once the parent holds the module: it starts listening to its core object here.
    virtual void init() = 0;
    // The key of the entity in the parent.
    virtual ParentIdType getId() const = 0;

    bool getSubscriptionState(const std::string& name) const override {
        return parent->getSubscriptionState(name) || SubscribableApiModule::getSubscriptionState(name);
    }

    bool sendEventWritten(const std::string& name, const DataTextWriter& writeData) override {
        return sendTextToSocket(eventText(name, writeData, entityIdText));
    }

    Task getAsyncWrapper(Task task) override {
        return [task = std::move(task), parent = parent, id = getId(), serial = serial,
                sessionId = session->getId(), sessionSerial = session->getSerial()] {
            moduleAsyncRunWrapper(task, parent, id, serial, sessionId, sessionSerial);
        };
    }

    TimerPtr createTimer(Task callback, uint64_t intervalMillis) override {
        return session->getServer().createTimer(
            std::move(callback), static_cast<int64_t>(intervalMillis),
            [parent = parent, id = getId(), serial = serial, sessionId = session->getId(),
             sessionSerial = session->getSerial()](const Task& tick) {
                moduleAsyncRunWrapper(tick, parent, id, serial, sessionId, sessionSerial);
            });
    }

    static void moduleAsyncRunWrapper(const Task& task, ParentType* parent, const ParentIdType& id, uint64_t serial,
                                      uint32_t sessionId, uint64_t sessionSerial) {
        // The parent lives as long as the session, which the outer wrapper holds while this runs.
        ApiModule::runIfSessionAlive(
            [&] {
                const auto alive = parent->findSubModule(id);
                if (alive && alive->serial == serial) {
                    task();
                }
            },
            sessionId, sessionSerial);
    }

protected:
    ParentType* const parent;
    const IdJsonType entityId;

private:
    static uint64_t nextSerial() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }

    const uint64_t serial = nextSerial();
    const std::string entityIdText;
};

} // namespace webserver

#endif
