#include "Upload.h"

#include "CompressedUploadStream.h"
#include "LimitedStream.h"
#include "ResourceManager.h"
#include "UploadBundle.h"
#include "UserConnection.h"

namespace vesk {

Upload::Upload(UserConnection& connection, const std::string& path, const TTHValue& tth,
               std::unique_ptr<InputStream> stream)
    : Transfer(connection, path, tth), stream(std::move(stream)) {
    connection.setTransfer(this);
}

Upload::~Upload() {
    // Detaching drops the reference, which may be the bundle's last.
    if (const auto bundle = getUploadBundle())
        bundle->removeUpload(this);
    getUserConnection().setTransfer(nullptr);
}

void Upload::setFiltered() {
    auto filter = std::make_unique<CompressedUploadStream>(stream.get(), getSegment().getSize());
    // The filter owns the old head now.
    (void)stream.release();
    stream = std::move(filter);
    setFlag(FLAG_ZUPLOAD);
}

void Upload::resume(int64_t start, int64_t bytes) {
    delayCount = 0;
    setFlag(FLAG_RESUMED);
    unsetFlag(FLAG_ZUPLOAD);
    setSegment(Segment(start, bytes));

    InputStream* root = stream->detachRootStream();
    if (root != stream.get())
        stream.reset(root);
    root->setPos(start);
    resetPos();
    // Limited to the end too: the file may have grown since it was shared.
    stream = std::make_unique<LimitedInputStream<true>>(stream.release(), bytes);
}

void Upload::getParams(const UserConnection& source, ParameterMap& params) const {
    Transfer::getParams(source, params);
    params["source"] = getType() == TYPE_PARTIAL_LIST
                           ? ResourceManager::getString(ResourceManager::PartialFilelist) + " (" + getPath() + ")"
                           : getPath();
}

void Upload::appendFlags(std::set<std::string>& flags) const {
    if (isSet(FLAG_UPLOAD_PARTIAL))
        flags.insert("P");
    if (isSet(FLAG_ZUPLOAD))
        flags.insert("Z");
    if (isSet(FLAG_UPLOAD_CHUNKED))
        flags.insert("C");
    Transfer::appendFlags(flags);
}

} // namespace vesk
