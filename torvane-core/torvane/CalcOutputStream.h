#ifndef TORVANE_CALCOUTPUTSTREAM_H
#define TORVANE_CALCOUTPUTSTREAM_H

#include "Streams.h"

namespace vesk {

// Passes every write to a calculating filter (a hash) before it goes down the chain.
template <class Filter, bool managed>
class CalcOutputStream : public OutputStream {
public:
    explicit CalcOutputStream(OutputStream* stream) : target(stream) {}

    size_t write(const void* buffer, size_t length) override {
        filter(buffer, length);
        return target->write(buffer, length);
    }

    size_t flush(bool force = false) override { return target->flush(force); }

    const Filter& getFilter() const noexcept { return filter; }
    Filter& getFilter() noexcept { return filter; }

private:
    WrappedStream<OutputStream, managed> target;
    Filter filter;
};

} // namespace vesk

#endif
