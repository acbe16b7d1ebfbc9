/*
 * Checks the order in which Singleton replaces its instance: the old object is destroyed before
 * the new one is constructed, and getInstance still gives the old object during its destruction
 * but null during construction. Managed records this in a shared list.
 */
#include <torvane/Singleton.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

// Shared by all Managed objects, so a test that reads it has to clear it first.
std::vector<std::string> lifecycle;

// Notes what getInstance answers while it is being constructed and destroyed.
class Managed : public Singleton<Managed> {
public:
    explicit Managed(std::string name) : name(std::move(name)) {
        // this->name is needed: the parameter of the same name has already been moved from.
        lifecycle.push_back("construct " + this->name + (getInstance() ? " (instance set)" : " (no instance)"));
    }

    ~Managed() override {
        lifecycle.push_back("destroy " + name + (getInstance() == this ? " (still the instance)" : " (not the instance)"));
    }

    std::string name;
};

TEST(SingletonTest, ReplacingDeletesTheOldInstanceBeforeConstructingTheNew) {
    lifecycle.clear();
    EXPECT_EQ(Managed::getInstance(), nullptr);

    Managed::newInstance("first");
    Managed::newInstance("second");
    ASSERT_NE(Managed::getInstance(), nullptr);
    EXPECT_EQ(Managed::getInstance()->name, "second");
    Managed::deleteInstance();

    EXPECT_EQ(Managed::getInstance(), nullptr);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{
                             "construct first (no instance)",
                             "destroy first (still the instance)",
                             "construct second (no instance)",
                             "destroy second (still the instance)"}));
}

TEST(SingletonTest, DeletingWithoutInstanceDoesNothing) {
    // Nothing exists here, so this must cope with a null instance.
    Managed::deleteInstance();
    EXPECT_EQ(Managed::getInstance(), nullptr);
}

} // namespace
} // namespace vesk
