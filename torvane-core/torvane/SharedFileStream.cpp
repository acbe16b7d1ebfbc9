/*
 * Lets several streams use one open file by keeping handles in two maps keyed by path, one for
 * reading and one for writing. A stream finds or opens its handle under poolMutex, and the last
 * stream to go removes it. Transfers take only the handle's own lock and seek to the stream's
 * position first.
 */
#include "SharedFileStream.h"

#include <map>
#include <memory>
#include <mutex>

namespace vesk {

namespace {

using HandleMap = std::map<std::string, std::unique_ptr<SharedFileHandle>>;

// Guards both maps and every handle's user count; never held while a handle lock is taken.
std::mutex poolMutex;
HandleMap readHandles;
HandleMap writeHandles;

HandleMap& handlesFor(int access) {
    // An access other than File::READ, a combined one included, lands in the write map.
    return access == File::READ ? readHandles : writeHandles;
}

} // namespace

SharedFileStream::SharedFileStream(const std::string& path, int access, int mode) {
    std::lock_guard<std::mutex> lock(poolMutex);
    auto& handles = handlesFor(access);
    auto existing = handles.find(path);
    if (existing != handles.end()) {
        // The existing handle keeps the access and mode it was opened with; the mode asked for
        // here has no effect.
        handle = existing->second.get();
        ++handle->users;
        return;
    }
    // Opened under the pool lock, so two threads cannot open one path twice. If opening throws,
    // the map is unchanged.
    auto opened = std::make_unique<SharedFileHandle>(path, access, mode);
    handle = opened.get();
    handles.emplace(path, std::move(opened));
}

SharedFileStream::~SharedFileStream() {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (--handle->users == 0) {
        // The key is copied: erasing destroys the handle that holds the path.
        const std::string path = handle->path;
        handlesFor(handle->access).erase(path);
    }
}

size_t SharedFileStream::read(void* buffer, size_t& length) {
    Lock lock(handle->cs);
    // Another stream may have moved the shared descriptor since this one's last transfer.
    handle->setPos(pos);
    const size_t count = handle->read(buffer, length);
    pos += static_cast<int64_t>(count);
    return count;
}

size_t SharedFileStream::write(const void* buffer, size_t length) {
    Lock lock(handle->cs);
    handle->setPos(pos);
    handle->write(buffer, length);
    pos += static_cast<int64_t>(length);
    return length;
}

size_t SharedFileStream::flush(bool force) {
    Lock lock(handle->cs);
    return handle->flush(force);
}

int64_t SharedFileStream::getSize() const noexcept {
    Lock lock(handle->cs);
    return handle->getFileSize();
}

void SharedFileStream::setSize(int64_t size) {
    Lock lock(handle->cs);
    handle->setSize(size);
}

} // namespace vesk
