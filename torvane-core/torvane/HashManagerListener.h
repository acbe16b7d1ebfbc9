#ifndef TORVANE_HASHMANAGERLISTENER_H
#define TORVANE_HASHMANAGERLISTENER_H

#include "HashStore.h"

#include <cstdint>
#include <string>

namespace vesk {

class HashManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using FileHashed = X<0>;
    using FileFailed = X<1>;
    using MaintenanceStarted = X<2>;
    using MaintenanceFinished = X<3>;
    using DirectoryHashed = X<4>;
    using HasherFinished = X<5>;

    virtual ~HashManagerListener() = default;

    virtual void on(FileHashed, const std::string& /*path*/, const HashedFile& /*fileInfo*/) noexcept {}
    // The entry carries time stamp 0 and size -1.
    virtual void on(FileFailed, const std::string& /*path*/, const HashedFile& /*fileInfo*/) noexcept {}
    virtual void on(MaintenanceStarted) noexcept {}
    virtual void on(MaintenanceFinished) noexcept {}
    virtual void on(DirectoryHashed, const std::string& /*directory*/, int /*files*/, int64_t /*bytes*/,
                    int64_t /*milliseconds*/, int /*hasherId*/) noexcept {}
    virtual void on(HasherFinished, int /*directories*/, int /*files*/, int64_t /*bytes*/, int64_t /*milliseconds*/,
                    int /*hasherId*/) noexcept {}
};

} // namespace vesk

#endif
