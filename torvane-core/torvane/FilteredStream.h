#ifndef TORVANE_FILTEREDSTREAM_H
#define TORVANE_FILTEREDSTREAM_H

#include "Exception.h"
#include "Streams.h"

#include <memory>
#include <string>
#include <utility>

namespace vesk {

// Both filtered streams work in fixed blocks of this size, allocated once per stream.
constexpr size_t FilteredStreamBufferSize = 128 * 1024;
// A smaller write area below would cut the filter's output into needlessly many writes.
constexpr size_t MinimumWriteArea = 16 * 1024;

// Reads the wrapped stream through a filter (a decompressor or compressor). The length reported
// back is the number of bytes taken from the source during the call.
template <class Filter, bool managed>
class FilteredInputStream : public InputStream {
public:
    explicit FilteredInputStream(InputStream* stream)
        : source(stream), buffer(new uint8_t[FilteredStreamBufferSize]) {}

    size_t read(void* data, size_t& length) override {
        if (!more) {
            length = 0;
            return 0;
        }
        auto* output = static_cast<uint8_t*>(data);
        size_t produced = 0;
        size_t fromSource = 0;
        while (produced < length) {
            if (valid == 0) {
                size_t request = FilteredStreamBufferSize;
                valid = source->read(buffer.get(), request);
                fromSource += request;
            }
            // A source that has run out is told to the filter as no input at all, which finishes
            // a compressor and makes a decompressor check that its stream is complete.
            const uint8_t* input = valid == 0 ? nullptr : buffer.get() + position;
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

    InputStream* detachRootStream() override { return source.detachRoot(); }

private:
    WrappedStream<InputStream, managed> source;
    Filter filter;
    std::unique_ptr<uint8_t[]> buffer;
    size_t position = 0;
    size_t valid = 0;
    bool more = true;
};

// Writes through a filter into the wrapped stream. A compressing stream must be flushed to
// finish its data; afterwards it takes no more writes. A failure below or in the filter is
// remembered, and every later write or flush reports it as FileException, so an owner that
// flushes never takes a broken stream for a complete one.
template <class Filter, bool managed>
class FilteredOutputStream : public OutputStream {
public:
    template <class... FilterArguments>
    explicit FilteredOutputStream(OutputStream* stream, FilterArguments&&... arguments)
        : target(stream), filter(std::forward<FilterArguments>(arguments)...),
          buffer(new uint8_t[FilteredStreamBufferSize]) {}

    size_t write(const void* data, size_t length) override {
        throwIfFailed();
        if (flushed)
            throw Exception("No filtered writes after flush");
        if (length == 0)
            return 0;
        return guarded([&] { return filterAll(static_cast<const uint8_t*>(data), length); });
    }

    size_t flush(bool force = false) override {
        throwIfFailed();
        if (flushed)
            return 0;
        flushed = true;
        return guarded([&] {
            size_t written = 0;
            do {
                size_t consumed = 0;
                size_t produced = FilteredStreamBufferSize;
                more = filter(nullptr, consumed, buffer.get(), produced);
                written += target->write(buffer.get(), produced);
            } while (more);
            return written + target->flush(force);
        });
    }

    bool eof() override { return !more; }
    OutputStream* detachRootStream() override { return target.detachRoot(); }

    Filter& getFilter() noexcept { return filter; }

private:
    size_t filterAll(const uint8_t* input, size_t length) {
        size_t written = 0;
        for (;;) {
            size_t consumed = length;
            size_t produced = FilteredStreamBufferSize;
            // The filter writes straight into the room the stream below offers, when there is enough.
            uint8_t* output = target->writeArea(produced);
            if (!output || produced < MinimumWriteArea) {
                output = buffer.get();
                produced = FilteredStreamBufferSize;
            }
            more = filter(input, consumed, output, produced);
            written += target->write(output, produced);
            input += consumed;
            length -= consumed;
            if (!more)
                break;
            if (length == 0)
                return written;
        }
        if (length == 0)
            return written;
        throw Exception("Garbage data after end of stream");
    }

    template <class Operation>
    size_t guarded(const Operation& operation) {
        try {
            return operation();
        } catch (const Exception& e) {
            failure = e.getError();
            throw;
        }
    }

    void throwIfFailed() const {
        if (!failure.empty())
            throw FileException(failure);
    }

    WrappedStream<OutputStream, managed> target;
    Filter filter;
    std::unique_ptr<uint8_t[]> buffer;
    std::string failure;
    bool flushed = false;
    bool more = true;
};

} // namespace vesk

#endif
