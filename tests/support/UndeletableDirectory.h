#ifndef TORVANE_TESTS_UNDELETABLEDIRECTORY_H
#define TORVANE_TESTS_UNDELETABLEDIRECTORY_H

#include <string>

namespace vesk::test {

// Makes the entries of a directory impossible to remove or rename until the object goes away:
// by taking the write permission, or for root (who ignores permissions) by the immutable flag.
// Given a file, it makes the file impossible to write likewise.
// active() is false where neither works; tests skip then.
class UndeletableDirectory {
public:
    explicit UndeletableDirectory(const std::string& path);
    ~UndeletableDirectory();
    UndeletableDirectory(const UndeletableDirectory&) = delete;
    UndeletableDirectory& operator=(const UndeletableDirectory&) = delete;

    bool active() const { return method != Method::None; }

private:
    enum class Method { None, Permissions, Immutable };
    bool setImmutable(bool on) const;

    std::string path;
    Method method = Method::None;
};

} // namespace vesk::test

#endif
