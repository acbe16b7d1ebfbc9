#include "CompressedUploadStream.h"

#include "Exception.h"
#include "FilteredStream.h"

#include <unistd.h>

#include <algorithm>

namespace vesk {

CompressedUploadStream::CompressedUploadStream(InputStream* source, int64_t bytes)
    : buffer(new uint8_t[FilteredStreamBufferSize]), source(source), unread(std::max<int64_t>(bytes, 0)) {}

size_t CompressedUploadStream::read(void* data, size_t& length) {
    if (!more) {
        length = 0;
        return 0;
    }
    auto* output = static_cast<uint8_t*>(data);
    size_t produced = 0;
    size_t fromSource = 0;
    while (produced < length && !(produced > 0 && stopsBeforePayload())) {
        // Framing still to come needs no input; taking input then would copy what the socket may send.
        if (!holdsInput() && !filter.holdsFraming()) {
            sumStoredBytesOutside();
            fromSource += refill();
        }
        const bool finishing = !holdsInput() && !filter.holdsFraming();
        if (finishing)
            addOutsideChecksum();
        const uint8_t* input = finishing ? nullptr : buffer.get() + position;
        size_t consumed = valid - position;
        size_t room = length - produced;
        more = filter(input, consumed, output, room);
        position += consumed;
        if (position == valid)
            position = valid = 0;
        produced += room;
        output += room;
        if (!more)
            break;
    }
    length = fromSource;
    return produced;
}

// Never more than the upload's bytes, even from a file that has grown since.
size_t CompressedUploadStream::refill() {
    size_t request = static_cast<size_t>(std::min<int64_t>(unread, FilteredStreamBufferSize));
    if (request > 0)
        valid = source->read(buffer.get(), request);
    unread -= static_cast<int64_t>(request);
    return request;
}

int CompressedUploadStream::directDescriptor(size_t& length) {
    if (direct == Direct::Refused)
        return -1;
    direct = Direct::Wanted;
    // Bytes already read from the file go first, and copied.
    if (holdsInput())
        return -1;
    if (filter.payloadNext() > 0) {
        size_t count = std::min(length, filter.payloadNext());
        const int descriptor = source->directDescriptor(count);
        if (descriptor != -1)
            length = count;
        return descriptor;
    }
    if (filter.canOpenBlockOutside() && unread > 0)
        openDirectBlock();
    return -1;
}

void CompressedUploadStream::directSent(size_t count) {
    source->directSent(count);
    filter.sentOutside(count);
    unread -= static_cast<int64_t>(count);
}

void CompressedUploadStream::openDirectBlock() {
    size_t available = static_cast<size_t>(std::min<int64_t>(unread, ZFilter::StoredBlockBytes));
    const int descriptor = source->directDescriptor(available);
    if (descriptor == -1 || available == 0 || !startOutsideChecksum(descriptor)) {
        direct = Direct::Refused;
        return;
    }
    filter.openBlockOutside(available);
}

void CompressedUploadStream::sumStoredBytesOutside() {
    if (outsideChecksum || unread == 0 || !filter.canOpenBlockOutside())
        return;
    size_t probe = 1;
    const int descriptor = source->directDescriptor(probe);
    if (descriptor != -1)
        startOutsideChecksum(descriptor);
}

// Every byte from here to the end is summed from the file, however it is sent. Called only while
// no read byte waits in the buffer, so the file's offset is where the stream stands.
bool CompressedUploadStream::startOutsideChecksum(int descriptor) {
    if (outsideChecksum)
        return true;
    const off_t offset = ::lseek(descriptor, 0, SEEK_CUR);
    if (offset == -1)
        return false;
    try {
        outsideChecksum = std::make_unique<ParallelAdler32>(descriptor, offset, unread);
    } catch (const FileException&) {
        return false; // out of descriptors: the bytes are copied and summed here instead
    }
    outsideBytes = unread;
    filter.sumOutside();
    return true;
}

void CompressedUploadStream::addOutsideChecksum() {
    if (!outsideChecksum)
        return;
    filter.addChecksum(outsideChecksum->wait(), outsideBytes);
    outsideChecksum.reset();
}

bool CompressedUploadStream::stopsBeforePayload() const noexcept {
    return direct == Direct::Wanted && !holdsInput() && (filter.payloadNext() > 0 || (filter.canOpenBlockOutside() && unread > 0));
}

} // namespace vesk
