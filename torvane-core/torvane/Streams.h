#ifndef TORVANE_STREAMS_H
#define TORVANE_STREAMS_H

#include <cstddef>
#include <cstdint>

namespace vesk {

// Source of bytes. A read places up to the capacity in the buffer and answers the count placed;
// on return the length holds what the stream took from below it (equal for leaf streams).
// A result of 0 means the end of the data.
class InputStream {
public:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream() = default;

    virtual size_t read(void* buffer, size_t& length) = 0;
    virtual void setPos(int64_t /*position*/) {}
    // Takes the wrapped stream away from a wrapper (which will no longer destroy it) and
    // answers the root of the chain.
    virtual InputStream* detachRootStream() { return this; }

    // A chain that passes the bytes of an open file on unchanged answers that file's descriptor,
    // read from its current offset, so a plain socket can send them without copying them through
    // user space; length is clamped to what the chain may still give. -1 for a chain that
    // transforms or holds its bytes.
    virtual int directDescriptor(size_t& /*length*/) { return -1; }
    // Tells the chain that count bytes of the descriptor were sent past it.
    virtual void directSent(size_t /*count*/) {}
};

// Sink of bytes. A write consumes the whole buffer or throws.
class OutputStream {
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    virtual ~OutputStream() = default;

    virtual size_t write(const void* buffer, size_t length) = 0;
    // Pushes out what the stream holds, then flushes the stream below; force asks the root
    // file to reach the disk.
    virtual size_t flush(bool force = false) = 0;
    virtual void setPos(int64_t /*position*/) {}
    // True when the stream accepts no more data.
    virtual bool eof() { return false; }
    virtual OutputStream* detachRootStream() { return this; }
    // Room inside the stream where the next write's bytes may be placed beforehand, so that a
    // write of exactly that place takes them without a copy; null when the stream has none.
    // length: at most this much is wanted; on return, the room.
    virtual uint8_t* writeArea(size_t& /*length*/) { return nullptr; }
};

class IOStream : public InputStream, public OutputStream {};

// The wrapped stream of a wrapper; a managed wrapper destroys it unless it was detached.
template <class Stream, bool managed>
class WrappedStream {
public:
    explicit WrappedStream(Stream* stream) noexcept : stream(stream) {}
    WrappedStream(const WrappedStream&) = delete;
    WrappedStream& operator=(const WrappedStream&) = delete;
    ~WrappedStream() {
        if (managed)
            delete stream;
    }

    Stream* operator->() const noexcept { return stream; }
    explicit operator bool() const noexcept { return stream != nullptr; }

    // A managed wrapper between this one and the root has no owner once detached: it goes here.
    Stream* detachRoot() {
        Stream* detached = stream;
        stream = nullptr;
        Stream* root = detached->detachRootStream();
        if (managed && detached != root)
            delete detached;
        return root;
    }

private:
    Stream* stream;
};

} // namespace vesk

#endif
