#ifndef TORVANE_ACTIONHOOK_H
#define TORVANE_ACTIONHOOK_H

#include "CriticalSection.h"
#include "Exception.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Who subscribed: the id is unique within one hook, the name is shown to users.
struct ActionHookSubscriber {
    ActionHookSubscriber(std::string id, std::string name, const void* ownerKey)
        : id(std::move(id)), name(std::move(name)), ownerKey(ownerKey) {}

    std::string id;
    std::string name;
    // A run given the same key skips this subscriber, so an owner is not asked about its own actions.
    const void* ownerKey;
};

struct ActionHookRejection;
using ActionHookRejectionPtr = std::shared_ptr<ActionHookRejection>;

struct ActionHookRejection {
    ActionHookRejection(std::string hookId, std::string hookName, std::string rejectId, std::string message, bool isDataError)
        : hookId(std::move(hookId)), hookName(std::move(hookName)), rejectId(std::move(rejectId)),
          message(std::move(message)), isDataError(isDataError) {}

    // "<hook name>: <message>", or empty without a rejection.
    static std::string toText(const ActionHookRejectionPtr& rejection) {
        return rejection ? rejection->hookName + ": " + rejection->message : std::string();
    }

    std::string hookId;
    std::string hookName;
    std::string rejectId;
    std::string message;
    // Only the subscriber's answer could not be decoded; it does not refuse the action.
    bool isDataError;
};

template <typename DataT>
struct ActionHookData {
    ActionHookData(std::string hookId, std::string hookName, DataT data)
        : hookId(std::move(hookId)), hookName(std::move(hookName)), data(std::move(data)) {}

    std::string hookId;
    std::string hookName;
    DataT data;
};

template <typename DataT>
using ActionHookDataPtr = std::shared_ptr<ActionHookData<DataT>>;
template <typename DataT>
using ActionHookDataList = std::vector<ActionHookDataPtr<DataT>>;

// One subscriber's answer: data, a rejection, or (both empty) nothing to add.
template <typename DataT>
struct ActionHookResult {
    ActionHookRejectionPtr error;
    ActionHookDataPtr<DataT> data;
};

// Builds the results of the subscriber it is handed to, stamped with that subscriber's id and name.
template <typename DataT>
class ActionHookDataGetter {
public:
    explicit ActionHookDataGetter(const ActionHookSubscriber& subscriber) : subscriber(subscriber) {}

    const ActionHookSubscriber& getSubscriber() const noexcept { return subscriber; }

    ActionHookResult<DataT> makeData(DataT data) const {
        return {nullptr, std::make_shared<ActionHookData<DataT>>(subscriber.id, subscriber.name, std::move(data))};
    }

    ActionHookResult<DataT> makeRejection(std::string rejectId, std::string message) const {
        return {makeError(std::move(rejectId), std::move(message), false), nullptr};
    }

    ActionHookResult<DataT> makeDataError(const std::exception& failure) const {
        return {makeError("invalid_hook_data", failure.what(), true), nullptr};
    }

private:
    ActionHookRejectionPtr makeError(std::string rejectId, std::string message, bool isDataError) const {
        return std::make_shared<ActionHookRejection>(subscriber.id, subscriber.name, std::move(rejectId), std::move(message),
                                                     isDataError);
    }

    const ActionHookSubscriber& subscriber;
};

class HookRejectException : public Exception {
public:
    explicit HookRejectException(ActionHookRejectionPtr rejection)
        : Exception(ActionHookRejection::toText(rejection)), rejection(std::move(rejection)) {}

    const ActionHookRejectionPtr& getRejection() const noexcept { return rejection; }

private:
    ActionHookRejectionPtr rejection;
};

// A point where subscribers approve, reject or enrich an action before it happens. Subscribers are
// called in subscription order, on the action's thread, without the hook's lock held: they may
// subscribe or unsubscribe from inside, and a run goes on over the subscribers it started with.
template <typename DataT, typename... ArgT>
class ActionHook {
public:
    using Getter = ActionHookDataGetter<DataT>;
    using CallbackF = std::function<ActionHookResult<DataT>(const ArgT&..., const Getter&)>;

    // The callback is a member function of the object; false when the id is taken already.
    template <typename CallbackT, typename ObjectT>
    bool addSubscriber(ActionHookSubscriber subscriber, CallbackT callback, ObjectT* object) {
        CallbackF f = [callback, object](const ArgT&... args, const Getter& getter) {
            return std::invoke(callback, object, args..., getter);
        };
        Lock l(cs);
        if (find(subscriber.id) != subscriptions.end()) {
            return false;
        }
        subscriptions.push_back({std::move(subscriber), std::move(f)});
        return true;
    }

    void removeSubscriber(const std::string& id) {
        Lock l(cs);
        auto i = find(id);
        if (i != subscriptions.end()) {
            subscriptions.erase(i);
        }
    }

    // A copy, in subscription order.
    std::vector<ActionHookSubscriber> getSubscribers() const {
        Lock l(cs);
        std::vector<ActionHookSubscriber> list;
        for (const auto& subscription : subscriptions) {
            list.push_back(subscription.subscriber);
        }
        return list;
    }

    // The data records in subscriber order; rejections are ignored.
    ActionHookDataList<DataT> runHooksData(const void* ownerKey, const ArgT&... args) const {
        return collectData(ownerKey, [](const ActionHookRejectionPtr&) {}, args...);
    }

    // As runHooksData, but the first rejection that is not a data error ends the run with HookRejectException.
    ActionHookDataList<DataT> runHooksDataThrow(const void* ownerKey, const ArgT&... args) const {
        return collectData(
            ownerKey,
            [](const ActionHookRejectionPtr& rejection) {
                if (!rejection->isDataError) {
                    throw HookRejectException(rejection);
                }
            },
            args...);
    }

    // The first rejection, or empty; the subscribers after it are not asked.
    ActionHookRejectionPtr runHooksError(const void* ownerKey, const ArgT&... args) const {
        for (const auto& subscription : subscriptionsFor(ownerKey)) {
            auto result = subscription.callback(args..., Getter(subscription.subscriber));
            if (result.error) {
                return result.error;
            }
        }
        return nullptr;
    }

private:
    struct Subscription {
        ActionHookSubscriber subscriber;
        CallbackF callback;
    };
    using SubscriptionList = std::vector<Subscription>;

    typename SubscriptionList::iterator find(const std::string& id) {
        return std::find_if(subscriptions.begin(), subscriptions.end(),
                            [&id](const Subscription& s) { return s.subscriber.id == id; });
    }

    // A copy, so that subscribers run without the lock and changes during a run wait for the next one.
    SubscriptionList subscriptionsFor(const void* ownerKey) const {
        Lock l(cs);
        SubscriptionList copy;
        std::copy_if(subscriptions.begin(), subscriptions.end(), std::back_inserter(copy), [ownerKey](const Subscription& s) {
            return !ownerKey || s.subscriber.ownerKey != ownerKey;
        });
        return copy;
    }

    template <typename RejectionHandlerF>
    ActionHookDataList<DataT> collectData(const void* ownerKey, RejectionHandlerF&& handleRejection, const ArgT&... args) const {
        ActionHookDataList<DataT> collected;
        for (const auto& subscription : subscriptionsFor(ownerKey)) {
            auto result = subscription.callback(args..., Getter(subscription.subscriber));
            if (result.error) {
                handleRejection(result.error);
            }
            if (result.data) {
                collected.push_back(std::move(result.data));
            }
        }
        return collected;
    }

    mutable CriticalSection cs;
    SubscriptionList subscriptions;
};

} // namespace vesk

#endif
