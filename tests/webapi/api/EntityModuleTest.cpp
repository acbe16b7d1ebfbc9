/*
 * Tests modules that hold one submodule for each entity: listing and lookup, routing and
 * permissions, events, tasks, and removal while another thread delivers a session event.
 * TestParent and TestEntity are minimal modules, which the fixture ties to a logged-in session
 * with an open socket; requests go straight to the parent and not through that socket. The other
 * entity classes report, through flags and promises, how construction, event handling and
 * destruction overlap. The threaded tests use those promises to bring a delivery to a known point
 * before they start the removal.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "api/DeferredAnswer.h"
#include "api/ParentApiModule.h"
#include "api/SubApiModule.h"

#include "support/Eventually.h"

#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::test::WebSocketTestClient;

namespace {

class TestEntity;
using TestParentBase = ParentApiModule<unsigned, TestEntity, SubscribableApiModule>;

// One entity: GET name answers its name, POST name needs an edit permission.
class TestEntity : public SubApiModule<unsigned, TestEntity, unsigned, SubscribableApiModule> {
public:
    TestEntity(TestParentBase* parent, unsigned id, std::string name)
        : SubApiModule(parent, id, {"entity_changed"}), id(id), name(std::move(name)) {
        addRoute(Access::EVENTS_VIEW, ApiRequest::METHOD_GET, {literal("name")}, [this](ApiRequest& request) {
            // Plain name would mean the constructor's parameter, which was moved from and is gone
            // once the constructor ends; this->name is the member.
            request.setResponseData(this->name);
            return 200;
        });
        addRoute(Access::EVENTS_EDIT, ApiRequest::METHOD_POST, {literal("name")}, [](ApiRequest&) { return 204; });
    }

    // Shows that adding the entity to a parent also initialises it; the constructor leaves the
    // flag false.
    void init() override { initialised = true; }
    unsigned getId() const override { return id; }

    const unsigned id;
    const std::string name;
    bool initialised = false;
};

// An entity whose socket-disconnect handling waits until it is released, noting whether the entity
// was taken apart meanwhile.
class BlockingEntity : public TestEntity {
public:
    // The promise and the flags belong to the test and are held by reference, because the test
    // reads the flags after the entity is gone.
    BlockingEntity(TestParentBase* parent, unsigned id, std::promise<void>& entered, std::shared_future<void> release,
                   std::atomic<bool>& destroyed, std::atomic<bool>& destroyedDuringEvent)
        : TestEntity(parent, id, "blocking"), entered(entered), release(std::move(release)), destroyed(destroyed),
          destroyedDuringEvent(destroyedDuringEvent) {}
    // The body of the most derived destructor runs before members and bases are destroyed, so the
    // flag is up before any part of the entity is taken apart.
    ~BlockingEntity() override { destroyed = true; }

    void onSocketDisconnected() override {
        // A promise can be set once, so an instance can take a single disconnect event.
        entered.set_value();
        release.wait();
        // Read after the wait: true here means that the destructor started while this call was
        // still inside the entity.
        destroyedDuringEvent = destroyed.load();
        TestEntity::onSocketDisconnected();
    }

private:
    std::promise<void>& entered;
    const std::shared_future<void> release;
    std::atomic<bool>& destroyed;
    std::atomic<bool>& destroyedDuringEvent;
};

// An entity whose constructor, after its bases', runs a step; it notes whether a session event
// reached it before the constructor had ended.
class SlowlyBuiltEntity : public TestEntity {
public:
    SlowlyBuiltEntity(TestParentBase* parent, unsigned id, const std::function<void()>& whileBuilding)
        : TestEntity(parent, id, "slow") {
        // The bases and both flags are complete at this point and virtual calls already reach this
        // class, so an event delivered during the step would run the override below and find built
        // false.
        whileBuilding();
        built = true;
    }

    void onSocketDisconnected() override {
        if (!built) {
            heardWhileBuilding = true;
        }
        TestEntity::onSocketDisconnected();
    }

    std::atomic<bool> built{false};
    std::atomic<bool> heardWhileBuilding{false};
};

// Notes that the session told its listeners of its socket's going.
class DisconnectProbe : public SessionListener {
public:
    void on(SessionListener::SocketDisconnected) noexcept override { heard = true; }

    std::atomic<bool> heard{false};
};

class TestParent : public TestParentBase {
public:
    // Keys are read with std::stoul in base ten, so "010" means entity 10. The event
    // "entity_changed" is declared here as well as in the entity, which lets a client subscribe to
    // it for all entities at once or for a single one.
    explicit TestParent(Session* session)
        : TestParentBase(ApiModule::idParam(), Access::EVENTS_VIEW, Access::EVENTS_EDIT, session, {"entity_added"},
                         {"entity_changed"}, [](const std::string& text) { return static_cast<unsigned>(std::stoul(text)); },
                         [](const TestEntity& entity) { return json{{"id", entity.id}, {"name", entity.name}}; }) {}

    // The result is dropped: adding under a key already in use changes nothing.
    void add(unsigned id, const std::string& name) { addSubModule(id, std::make_shared<TestEntity>(this, id, name)); }

    int deleteSubmodule(ApiRequest&, TestEntity& entity) override {
        removeSubModule(entity.id);
        return 204;
    }

    using TestParentBase::postOrderedTask;
};

class EntityModuleTest : public ::testing::Test {
protected:
    // The users must exist before the logins, and the socket is open before the parent attaches to
    // the session. Attaching is a separate step after construction, so that session events meet a
    // finished module.
    EntityModuleTest() {
        env.addUser("admin", "secret");
        env.addUser("viewer", "secret", {"events_view"});
        adminToken = env.login("admin", "secret")["auth_token"];
        socket = env.openSocket(adminToken);
        admin = env.users().findSessionByToken(adminToken);
        parent = std::make_unique<TestParent>(admin.get());
        parent->attachToSession();
    }

    test::ApiTestEnvironment::Answer call(const std::string& method, const std::string& path,
                                          const json& body = nullptr) {
        return test::ApiTestEnvironment::route(*parent, admin, method, path, body);
    }

    // Members are destroyed in reverse order: the parent goes before the session it was given as a
    // raw pointer, and the environment goes last.
    test::ApiTestEnvironment env;
    std::string adminToken;
    std::unique_ptr<WebSocketTestClient> socket;
    SessionPtr admin;
    std::unique_ptr<TestParent> parent;
};

TEST_F(EntityModuleTest, EntitiesAreListedInKeyOrderAndFoundById) {
    EXPECT_EQ(call("GET", "").body, json::array());
    // Added as 10 and then 2, but listed as 2 and then 10: keys are ordered as numbers, where text
    // order would put "10" first. The second entity under key 2 is refused and the first one
    // stays.
    parent->add(10, "ten");
    parent->add(2, "two");
    parent->add(2, "second two");
    EXPECT_EQ(call("GET", "").body, json::parse(R"([{"id":2,"name":"two"},{"id":10,"name":"ten"}])"));
    EXPECT_TRUE(parent->findSubModule(2)->initialised);

    EXPECT_EQ(call("GET", "010").body["name"], "ten");
    // The message quotes the text of the path, "007", and not the parsed number 7.
    const auto missing = call("GET", "007");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "Entity 007 was not found");
    EXPECT_EQ(call("GET", "7/name").body["message"], "Entity 7 was not found");

    EXPECT_EQ(call("DELETE", "2").status, 204);
    EXPECT_EQ(call("DELETE", "2").status, 404);
    EXPECT_EQ(call("GET", "").body.size(), 1U);
}

TEST_F(EntityModuleTest, RequestsNamingAnEntityAreRoutedByIt) {
    parent->add(5, "five");
    EXPECT_EQ(call("GET", "5/name").body, "five");
    // No tokens left: the entity's own answer for an unmatched path, not the parent's.
    const auto empty = call("POST", "5");
    EXPECT_EQ(empty.status, 400);
    EXPECT_NE(empty.body["message"].get<std::string>().find("/api/v1/module/5"), std::string::npos);
    // "five" is no number, so the path matches no route and gives 400, while a number without an
    // entity gives 404.
    EXPECT_EQ(call("GET", "five/name").status, 400);

    // Only the entity's route decides on the permission.
    const auto viewer = env.users().findSessionByToken(env.login("viewer", "secret")["auth_token"]);
    // A module belongs to one session, so the viewer's permissions need a parent of their own. It
    // is declared after viewer and therefore destroyed before it.
    TestParent viewerParent(viewer.get());
    viewerParent.attachToSession();
    viewerParent.add(5, "five");
    EXPECT_EQ(test::ApiTestEnvironment::route(viewerParent, viewer, "GET", "5/name").status, 200);
    const auto refused = test::ApiTestEnvironment::route(viewerParent, viewer, "POST", "5/name");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(test::ApiTestEnvironment::route(viewerParent, viewer, "DELETE", "5").status, 403);
}

TEST_F(EntityModuleTest, EntityEventsCarryTheIdAndFollowBothSubscriptionLevels) {
    parent->add(1, "one");
    parent->add(2, "two");
    const auto send = [this](unsigned id) {
        return parent->findSubModule(id)->sendIfSubscribed("entity_changed", [id] { return json{{"n", id}}; });
    };
    // Nobody has subscribed at either level yet, so nothing is sent.
    EXPECT_FALSE(send(1));

    EXPECT_EQ(call("POST", "listeners/entity_changed").status, 204);
    EXPECT_TRUE(send(1));
    EXPECT_TRUE(send(2));
    // The subscription went through route and not through the socket, so the first message to read
    // here is the event itself. The id stands beside the data and tells which entity sent it.
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*socket),
              json::parse(R"({"event":"entity_changed","data":{"n":1},"id":1})"));
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*socket)["id"], 2);

    // Moves the subscription from the parent to entity 2 alone: entity 1 falls silent, while
    // entity 2 is still heard without the parent's subscription.
    EXPECT_EQ(call("POST", "2/listeners/entity_changed").status, 204);
    EXPECT_EQ(call("DELETE", "listeners/entity_changed").status, 204);
    EXPECT_FALSE(send(1));
    EXPECT_TRUE(send(2));
}

TEST_F(EntityModuleTest, TasksOfARemovedEntityDoNothing) {
    parent->add(3, "three");
    std::atomic<int> runs{0};
    // This reference keeps the object alive after the removal, so the later calls are dropped
    // because the entity was removed and not because its memory is gone.
    const auto entity = parent->findSubModule(3);
    const auto counted = entity->getAsyncWrapper([&runs] { ++runs; });
    // The wrapper runs the task on the calling thread, so the count can be checked at once.
    counted();
    EXPECT_EQ(runs, 1);
    parent->removeSubModule(3);
    counted();
    EXPECT_EQ(runs, 1);
    // An entity opened again under the key is another module: the removed one's tasks stay dropped.
    parent->add(3, "three again");
    counted();
    EXPECT_EQ(runs, 1);
}

// The allocator may hand a removed entity's memory to the next one opened under the same key.
TEST_F(EntityModuleTest, TasksOfARemovedEntityStayDroppedWhenItsSuccessorTakesItsMemory) {
    // Both entities are built in this one buffer and thus have the same address, so a check that
    // compared addresses or keys would take the second for the first.
    alignas(TestEntity) unsigned char storage[sizeof(TestEntity)];
    const auto placeEntity = [&](const std::string& name) {
        // The deleter runs the destructor but frees nothing, since the memory is the test's own
        // buffer.
        return std::shared_ptr<TestEntity>(new (storage) TestEntity(parent.get(), 3, name),
                                           [](TestEntity* entity) { entity->~TestEntity(); });
    };
    std::atomic<int> runs{0};
    parent->addSubModule(3, placeEntity("three"));
    const auto counted = parent->findSubModule(3)->getAsyncWrapper([&runs] { ++runs; });
    // The test keeps no pointer to the entity here, so the removal destroys it and leaves the
    // buffer free for the next one.
    parent->removeSubModule(3);

    parent->addSubModule(3, placeEntity("three again"));
    counted();
    EXPECT_EQ(runs, 0);
    // The parent outlives this buffer, so the second entity has to be destroyed while the buffer
    // is still in scope.
    parent->removeSubModule(3);
}

// The session's events reach entities on the thread that reports them while other threads remove
// entities: a removal waits for a delivery to the entity to end before the entity is taken apart.
TEST_F(EntityModuleTest, AnEntityRemovedDuringASessionEventOutlivesTheEvent) {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedDuringEvent{false};
    parent->addSubModule(7, std::make_shared<BlockingEntity>(parent.get(), 7, entered, release.get_future().share(),
                                                             destroyed, destroyedDuringEvent));

    std::thread disconnecting([this] { admin->onSocketDisconnected(); });
    // The removal may start only when the delivery is known to be inside the entity.
    entered.get_future().wait();
    std::thread removing([this] { parent->removeSubModule(7); });
    // Gives the removal time to get as far as it can while the entity is held. One that did not
    // wait for the delivery would raise destroyed in this time, and the entity would note it on
    // waking.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    disconnecting.join();
    removing.join();

    EXPECT_FALSE(destroyedDuringEvent);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(parent->findSubModule(7));
}

// An entity announced twice (a listing and an event that meet) is refused the second time, and
// the caller drops the refused module at once, on its own thread, as a removal does.
TEST_F(EntityModuleTest, ARefusedEntityOutlivesASessionEventThatReachedIt) {
    parent->add(7, "seven");
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedDuringEvent{false};
    auto duplicate = std::make_shared<BlockingEntity>(parent.get(), 7, entered, release.get_future().share(),
                                                      destroyed, destroyedDuringEvent);
    // Attached as its addition would attach it, so that the event reaches it before the refusal.
    duplicate->attachToSession();

    std::thread disconnecting([this] { admin->onSocketDisconnected(); });
    entered.get_future().wait();
    // The pointer is moved into the thread, so the reset there drops the test's last reference.
    // The lambda is mutable because reset changes its captured copy.
    std::thread adding([this, offered = std::move(duplicate)]() mutable {
        EXPECT_FALSE(parent->addSubModule(7, offered));
        offered.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    disconnecting.join();
    adding.join();

    EXPECT_FALSE(destroyedDuringEvent);
    EXPECT_TRUE(destroyed);
    // The refusal leaves the entity that already held the key in place.
    EXPECT_EQ(parent->findSubModule(7)->name, "seven");
}

TEST_F(EntityModuleTest, NoSessionEventReachesAnEntityBeforeItIsBuilt) {
    // The socket goes while the entity is being built: what the constructors of an entity module
    // still fill then is what the session's events walk.
    DisconnectProbe probe;
    const auto entity = std::make_shared<SlowlyBuiltEntity>(parent.get(), 3, [&] {
        // The probe proves that the disconnect event went out during the construction. Without it
        // the check below could pass merely because the event came later.
        admin->addListener(&probe);
        socket.reset();
        EXPECT_TRUE(vesk::test::eventually([&] { return probe.heard.load(); }));
    });
    // The probe lives on the stack while the session goes on, so it must be taken off the
    // listeners before the test ends.
    admin->removeListener(&probe);
    EXPECT_FALSE(entity->heardWhileBuilding);

    ASSERT_TRUE(parent->addSubModule(3, entity));
    // The entity joins a session whose socket has already gone, so it has none either, and a
    // subscription is refused with 428.
    EXPECT_FALSE(entity->getSocket());
    EXPECT_EQ(call("POST", "3/listeners/entity_changed").status, 428);
}

TEST_F(EntityModuleTest, TasksOfAnEndedSessionStayDroppedWhenANewSessionDrawsItsId) {
    auto& users = env.users();
    // The same seed before each creation makes the random session ids repeat; the ASSERT_EQ on the
    // ids confirms that this worked.
    vesk::Util::seedRand(84);
    const auto ended = users.createExtensionSession("torvane-ended");
    TestParent section(ended.get());
    section.add(1, "one");
    std::atomic<int> runs{0};
    const auto sectionTask = section.getAsyncWrapper([&] { ++runs; });
    const auto entityTask = section.findSubModule(1)->getAsyncWrapper([&] { ++runs; });
    // The session object stays alive through the test's pointer, so the tasks below must be
    // dropped because the session ended, although another session with its id exists by then.
    users.logoutSession(ended);

    // The successor draws the id of the session that ended, whose modules are gone in the daemon.
    vesk::Util::seedRand(84);
    const auto successor = users.createExtensionSession("torvane-successor");
    ASSERT_EQ(successor->getId(), ended->getId());
    sectionTask();
    entityTask();
    EXPECT_EQ(runs, 0);

    // The successor's own task does run, so what is dropped above is tied to the ended session and
    // not to the shared id.
    TestParent successorSection(successor.get());
    successorSection.getAsyncWrapper([&] { ++runs; })();
    EXPECT_EQ(runs, 1);
}

TEST_F(EntityModuleTest, ADeferredCallIsAnsweredOnceAndEvenWhenItsTaskIsDropped) {
    parent->add(4, "four");
    const auto entity = parent->findSubModule(4);
    // Builds an answer that records its status and then fulfils the promise. The list and the
    // promise are taken by reference, so they must outlive the task, which the waits below ensure.
    const auto deferred = [](std::vector<int>& statuses, std::promise<void>& done) {
        return DeferredAnswer([&statuses, &done](int status, const json&, const json& error) {
            statuses.push_back(status);
            if (status == DeferredAnswer::DROPPED_STATUS) {
                EXPECT_EQ(error["message"], "The session or entity of this request is gone");
            }
            done.set_value();
        });
    };

    std::vector<int> answered;
    std::promise<void> answeredDone;
    entity->postTask([answer = deferred(answered, answeredDone)] { answer(204); });
    // The limited wait turns a missing answer into a failure instead of a hang.
    ASSERT_EQ(answeredDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    parent->removeSubModule(4);
    std::vector<int> dropped;
    std::promise<void> droppedDone;
    // The entity is removed but still held by the test. Its task does not run, so 204 is never
    // recorded, yet the callback is still told with DROPPED_STATUS.
    entity->postTask([answer = deferred(dropped, droppedDone)] { answer(204); });
    ASSERT_EQ(droppedDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    EXPECT_EQ(answered, std::vector<int>{204});
    EXPECT_EQ(dropped, std::vector<int>{DeferredAnswer::DROPPED_STATUS});
}

TEST_F(EntityModuleTest, OrderedTasksRunOneAfterAnotherInTheirOrder) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i) {
        // The index is copied because the loop variable moves on before the task runs; everything
        // else is shared by reference.
        parent->postOrderedTask([&, i] {
            // The counter passes 1 only when two tasks are inside at the same time, for instance
            // if one starts before the other has reached its decrement.
            if (++running > 1) {
                overlapped = true;
            }
            {
                // The test's thread reads the list's size while tasks are still adding to it.
                std::lock_guard<std::mutex> l(mutex);
                order.push_back(i);
            }
            --running;
        });
    }
    ASSERT_TRUE(vesk::test::eventually([&] {
        std::lock_guard<std::mutex> l(mutex);
        return order.size() == 50;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 50; ++i) {
        // Position i must hold i: the tasks ran in the order in which they were posted.
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
}

} // namespace
