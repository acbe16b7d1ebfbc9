#ifndef TORVANE_BUFFEREDOUTPUTSTREAM_H
#define TORVANE_BUFFEREDOUTPUTSTREAM_H

#include "Exception.h"
#include "Streams.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace vesk {

// Collects small writes into a fixed buffer; large writes on an empty buffer go straight down
// so bulk data is not copied twice. A failed write or flush below is remembered and reported
// again by the next flush, so an owner that flushes never mistakes lost data for success; nothing
// more is accepted after such a failure.
template <bool managed>
class BufferedOutputStream : public OutputStream {
public:
    BufferedOutputStream(OutputStream* stream, size_t bufferSize)
        : target(stream), bufferSize(bufferSize) {}

    // The owner flushes explicitly; a failure here has nobody to reach.
    ~BufferedOutputStream() override {
        try {
            if (target && failure.empty()) {
                writePending();
                target->flush(false);
            }
        } catch (const Exception&) {
        }
    }

    size_t write(const void* data, size_t length) override {
        throwIfFailed();
        const auto* bytes = static_cast<const uint8_t*>(data);
        size_t remaining = length;
        while (remaining > 0) {
            if (pending == 0 && remaining >= bufferSize) {
                writeDown(bytes, remaining);
                break;
            }
            const size_t count = std::min(bufferSize - pending, remaining);
            if (!buffer)
                buffer.reset(new uint8_t[bufferSize]);
            memcpy(buffer.get() + pending, bytes, count);
            pending += count;
            bytes += count;
            remaining -= count;
            if (pending == bufferSize)
                writePending();
        }
        return length;
    }

    size_t flush(bool force = false) override {
        throwIfFailed();
        writePending();
        // Whether the flushed bytes reached the disk is unknown after a failure, so it sticks.
        remembering([&] { target->flush(force); });
        return 0;
    }

    OutputStream* detachRootStream() override { return target.detachRoot(); }

private:
    // Later bytes would land in the wrong place once earlier ones were lost.
    void throwIfFailed() const {
        if (!failure.empty())
            throw FileException(failure);
    }

    void writePending() {
        if (pending == 0)
            return;
        // The bytes leave the buffer either way: on failure they are lost and the failure is kept.
        const size_t count = pending;
        pending = 0;
        writeDown(buffer.get(), count);
    }

    void writeDown(const uint8_t* data, size_t length) {
        remembering([&] { target->write(data, length); });
    }

    template <typename Step>
    void remembering(const Step& step) {
        try {
            step();
        } catch (const Exception& e) {
            failure = e.getError();
            throw;
        }
    }

    WrappedStream<OutputStream, managed> target;
    const size_t bufferSize;
    size_t pending = 0;
    // Made at the first write it has to hold: a writer whose writes all fill it never needs it.
    std::unique_ptr<uint8_t[]> buffer;
    std::string failure;
};

} // namespace vesk

#endif
