#ifndef TORVANE_VIEWFILEMANAGERLISTENER_H
#define TORVANE_VIEWFILEMANAGERLISTENER_H

#include "ViewFile.h"

namespace vesk {

class ViewFileManagerListener {
public:
    virtual ~ViewFileManagerListener() = default;
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using FileAdded = X<0>;
    using FileStateUpdated = X<1>;
    using FileRemoved = X<2>;
    using FileFinished = X<3>;
    using FileRead = X<4>;

    virtual void on(FileAdded, const ViewFile::Ptr&) noexcept {}
    virtual void on(FileStateUpdated, const ViewFile::Ptr&) noexcept {}
    virtual void on(FileRemoved, const ViewFile::Ptr&) noexcept {}
    // The content is available: its download finished, or a local file was opened.
    virtual void on(FileFinished, const ViewFile::Ptr&) noexcept {}
    // Only the first time.
    virtual void on(FileRead, const ViewFile::Ptr&) noexcept {}
};

} // namespace vesk

#endif
