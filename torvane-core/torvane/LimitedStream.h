#ifndef TORVANE_LIMITEDSTREAM_H
#define TORVANE_LIMITEDSTREAM_H

#include "Exception.h"
#include "ResourceManager.h"
#include "Streams.h"

#include <cstdint>

namespace vesk {

// Reads no more than a fixed number of bytes from the wrapped stream; requests are clamped
// rather than read and discarded.
template <bool managed>
class LimitedInputStream : public InputStream {
public:
    LimitedInputStream(InputStream* stream, int64_t limit) : source(stream), allowed(limit) {}

    size_t read(void* buffer, size_t& length) override {
        if (static_cast<int64_t>(length) > allowed)
            length = static_cast<size_t>(allowed);
        if (length == 0)
            return 0;
        const size_t count = source->read(buffer, length);
        allowed -= static_cast<int64_t>(count);
        return count;
    }

    InputStream* detachRootStream() override { return source.detachRoot(); }

    int directDescriptor(size_t& length) override {
        if (static_cast<int64_t>(length) > allowed)
            length = static_cast<size_t>(allowed);
        return source->directDescriptor(length);
    }

    void directSent(size_t count) override {
        allowed -= static_cast<int64_t>(count);
        source->directSent(count);
    }

private:
    WrappedStream<InputStream, managed> source;
    int64_t allowed;
};

// Refuses, before anything reaches the wrapped stream, a write that would pass the limit.
template <bool managed>
class LimitedOutputStream : public OutputStream {
public:
    LimitedOutputStream(OutputStream* stream, int64_t limit) : target(stream), allowed(limit) {}

    size_t write(const void* buffer, size_t length) override {
        if (allowed < static_cast<int64_t>(length))
            throw FileException(ResourceManager::getString(ResourceManager::TooMuchData));
        allowed -= static_cast<int64_t>(length);
        return target->write(buffer, length);
    }

    size_t flush(bool force = false) override { return target->flush(force); }
    bool eof() override { return allowed == 0; }
    OutputStream* detachRootStream() override { return target.detachRoot(); }

    // Always short of the limit: the bytes that reach it, and any beyond, come through a plain
    // write, which refuses the excess.
    uint8_t* writeArea(size_t& length) override {
        if (allowed <= 1)
            return nullptr;
        const auto room = static_cast<uint64_t>(allowed - 1);
        if (length > room)
            length = static_cast<size_t>(room);
        return target->writeArea(length);
    }

private:
    WrappedStream<OutputStream, managed> target;
    int64_t allowed;
};

} // namespace vesk

#endif
