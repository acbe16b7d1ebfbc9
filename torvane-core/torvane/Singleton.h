#ifndef TORVANE_SINGLETON_H
#define TORVANE_SINGLETON_H

namespace vesk {

// The one process-wide instance of a manager; only the core start-up and shut-down create and delete it.
template <typename T>
class Singleton {
public:
    Singleton() = default;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;
    virtual ~Singleton() = default;

    static T* getInstance() noexcept { return instance; }

    // The pointer is set only once the constructor has returned.
    template <typename... Args>
    static void newInstance(Args&&... args) {
        deleteInstance();
        T* created = new T(static_cast<Args&&>(args)...);
        instance = created;
    }

    // While the destructor runs getInstance still answers the old instance.
    static void deleteInstance() {
        delete instance;
        instance = nullptr;
    }

private:
    static inline T* instance = nullptr;
};

} // namespace vesk

#endif
