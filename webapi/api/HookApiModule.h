#ifndef TORVANE_WEBAPI_HOOKAPIMODULE_H
#define TORVANE_WEBAPI_HOOKAPIMODULE_H

#include "api/SubscribableApiModule.h"

#include <torvane/ActionHook.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webserver {

// A module through which API clients take part in core hooks: they subscribe with POST
// hooks/<hook>, receive {"event", "completion_id", "data"} for each action and answer it with
// hooks/<hook>/<id>/resolve or reject. The core thread that runs the hook blocks in awaitHookAction
// until the answer or the time-out.
//
// Threads: awaitHookAction on the core threads that run hooks; the routes on web server threads;
// onSocketDisconnected on the thread that reports it. actionMutex guards the pending actions and
// the completion counter; hookMutex serialises subscribing and unsubscribing, and the disconnect
// holds it while it lets the socket go, so that a subscription checks for its socket and subscribes
// in one step. Lock order: hookMutex, then the socket's lock or actionMutex. The hook table's
// names are fixed once the module is constructed, and each registration's flag is atomic.
// A module unsubscribes whatever it holds when its socket goes or when it is destroyed, and waits
// until no core thread waits on it any longer.
class HookApiModule : public SubscribableApiModule {
public:
    class HookCompletionData {
    public:
        // A rejection reads the required "reject_id" and "message"; a resolution keeps the whole body.
        HookCompletionData(bool rejected, const json& body);

        template <typename DataT>
        using Reader = std::function<DataT(const json& data, const vesk::ActionHookDataGetter<DataT>& getter)>;

        // No answer gives an empty result; a reader that throws turns the answer into a data error.
        template <typename DataT>
        static vesk::ActionHookResult<DataT> toResult(const std::shared_ptr<HookCompletionData>& completion,
                                                      const vesk::ActionHookDataGetter<DataT>& getter,
                                                      const Reader<DataT>& reader = nullptr) {
            if (!completion) {
                return {};
            }
            if (completion->rejected) {
                return getter.makeRejection(completion->rejectId, completion->message);
            }
            if (!reader) {
                return {};
            }
            try {
                return getter.makeData(reader(completion->data, getter));
            } catch (const std::exception& e) {
                return getter.makeDataError(e);
            }
        }

        json data;
        std::string rejectId;
        std::string message;
        bool rejected;
    };
    using HookCompletionDataPtr = std::shared_ptr<HookCompletionData>;

    using subscribeFunction = std::function<bool(vesk::ActionHookSubscriber&&)>;
    using unsubscribeFunction = std::function<void(const std::string& subscriberId)>;
    using listSubscribersFunction = std::function<std::vector<vesk::ActionHookSubscriber>()>;

    HookApiModule(Session* session, Access access, const SubscriptionNames& subscriptions, Access hookAccess);
    ~HookApiModule() override;

    // Registers a core hook whose subscribers call the member of the owner (this module or the
    // concrete module it is). A run of the hook may call a subscriber list copied before the module
    // left it: such a call, once the module closed its hooks, accepts without touching the module.
    template <class Hook, class Owner, class Callback>
    void registerCoreHook(const std::string& name, Hook& hook, Owner* owner, Callback callback) {
        auto guard = callGuard;
        registerHook(
            name,
            [&hook, owner, callback, guard](vesk::ActionHookSubscriber&& subscriber) {
                return hook.addSubscriber(
                    std::move(subscriber),
                    [callback, guard](Owner* module, const auto&... args) {
                        using Result = decltype(std::invoke(callback, module, args...));
                        const CallGuard::Entry entry(*guard);
                        return entry.entered ? std::invoke(callback, module, args...) : Result{};
                    },
                    owner);
            },
            [&hook](const std::string& id) { hook.removeSubscriber(id); }, [&hook] { return hook.getSubscribers(); });
    }

    // Only while the concrete module is being constructed; a second registration of a name is ignored.
    virtual void registerHook(const std::string& name, subscribeFunction subscribe, unsubscribeFunction unsubscribe,
                              listSubscribersFunction list);
    // An unregistered name is a programming error (std::out_of_range).
    virtual bool isHookActive(const std::string& name) const;
    // Sends the action and waits for its answer; empty when the hook is inactive, the send failed,
    // the socket went, the user gave the hook's right up or the time-out elapsed. What the data
    // function throws reaches the caller.
    virtual HookCompletionDataPtr awaitHookAction(const std::string& name, int timeoutSeconds,
                                                  const DataFunction& data);
    // As awaitHookAction, for the entry of the core hook that holds the given subscriber id: also
    // empty when the client has meanwhile subscribed again under another id, since a run that
    // copied the old entry would otherwise credit the answer to an id the client no longer uses.
    HookCompletionDataPtr awaitHookActionOf(const std::string& name, const std::string& subscriberId,
                                            int timeoutSeconds, const DataFunction& data);

    virtual int handleAddHookSubscriber(ApiRequest& request);
    virtual int handleRemoveHookSubscriber(ApiRequest& request);
    virtual int handleGetHookSubscribers(ApiRequest& request);
    virtual int handleResolveHookAction(ApiRequest& request);
    virtual int handleRejectHookAction(ApiRequest& request);

    void onSocketDisconnected() override;

protected:
    // Unsubscribes, releases the waiting core threads and waits until no hook call is inside the
    // module; later calls accept at once. A concrete module calls it first in its destructor, so
    // that no hook reaches its members while they are destroyed; the base calls it too.
    void closeHooks();

private:
    // Counts the hook calls inside the module; shared with the subscriber callbacks, which may
    // outlive the module in a run's copy of the subscriber list.
    struct CallGuard {
        struct Entry {
            explicit Entry(CallGuard& guard);
            ~Entry();
            CallGuard& guard;
            bool entered;
        };

        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        bool closed = false;
    };

    struct HookRegistration {
        subscribeFunction subscribe;
        unsubscribeFunction unsubscribe;
        listSubscribersFunction list;
        std::atomic<bool> active{false};
        // Written under hookMutex and actionMutex, so either of them guards a read.
        std::string subscriberId;
    };

    // Lives on the stack of the core thread that waits; signalled at most meaningfully once.
    struct ActionWaiter {
        std::mutex mutex;
        std::condition_variable condition;
        bool signalled = false;

        void signal();
        // False when the deadline passed unsignalled, or when the answer may no longer come.
        bool waitFor(int timeoutSeconds, const std::function<bool()>& answerable);
    };

    struct PendingHookAction {
        ActionWaiter* waiter;
        HookCompletionDataPtr completion;
        std::string hook;
        // The client left the hook meanwhile, so no answer was waited out.
        bool abandoned = false;
    };

    const Access hookAccess;

    HookRegistration& getHookRegistration(ApiRequest& request);
    HookCompletionDataPtr awaitAction(const std::string& name, const std::string* subscriberId, int timeoutSeconds,
                                      const DataFunction& data);
    int32_t nextCompletionId();
    // Removes the entry of an action whose wait is over.
    PendingHookAction takePendingAction(int32_t id);
    int completeHookAction(ApiRequest& request, bool rejected);
    // Under hookMutex.
    void unsubscribeAll();
    // Wakes every waiting core thread and returns once all of them have taken their entries.
    void releasePendingActions();
    // Wakes the core threads that wait for an answer on the named hook, which its client left.
    void wakePendingActions(const std::string& hook);

    const std::shared_ptr<CallGuard> callGuard = std::make_shared<CallGuard>();
    std::map<int32_t, PendingHookAction> pendingActions;
    std::map<std::string, HookRegistration> hookTable;
    int32_t completionIdCounter = 1;
    // Guarded by actionMutex: set once the hooks are closed, after which no action is sent.
    bool actionsClosed = false;
    std::mutex actionMutex;
    std::condition_variable actionsDrained;
    std::mutex hookMutex;
};

} // namespace webserver

#endif
