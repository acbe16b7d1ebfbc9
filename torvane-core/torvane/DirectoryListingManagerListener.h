#ifndef TORVANE_DIRECTORYLISTINGMANAGERLISTENER_H
#define TORVANE_DIRECTORYLISTINGMANAGERLISTENER_H

#include "BundleAddData.h"

#include <memory>
#include <string>

namespace vesk {

class DirectoryDownload;
class DirectoryListing;

// Fired on the thread that made the change, with no lock of the manager held.
class DirectoryListingManagerListener {
public:
    virtual ~DirectoryListingManagerListener() = default;
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using ListingCreated = X<0>;
    using OpenListing = X<1>;
    using ListingClosed = X<2>;
    using DirectoryDownloadAdded = X<3>;
    using DirectoryDownloadRemoved = X<4>;
    using DirectoryDownloadProcessed = X<5>;
    using DirectoryDownloadFailed = X<6>;

    using ListingPtr = std::shared_ptr<DirectoryListing>;
    using DownloadPtr = std::shared_ptr<DirectoryDownload>;

    virtual void on(ListingCreated, const ListingPtr&) noexcept {}
    // A managed listing is to be loaded for the first time; the XML is a partial list, may be empty.
    virtual void on(OpenListing, const ListingPtr&, const std::string& /*directory*/, const std::string& /*xml*/) noexcept {}
    virtual void on(ListingClosed, const ListingPtr&) noexcept {}
    virtual void on(DirectoryDownloadAdded, const DownloadPtr&) noexcept {}
    virtual void on(DirectoryDownloadRemoved, const DownloadPtr&) noexcept {}
    virtual void on(DirectoryDownloadProcessed, const DownloadPtr&, const DirectoryAddOutcome&,
                    const std::string& /*warning*/) noexcept {}
    virtual void on(DirectoryDownloadFailed, const DownloadPtr&, const std::string& /*error*/) noexcept {}
};

} // namespace vesk

#endif
