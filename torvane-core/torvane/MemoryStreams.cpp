/*
 * Reads advance a position through the copied bytes; writes go straight into the caller's string,
 * unbuffered.
 */
#include "MemoryStreams.h"

#include <algorithm>
#include <cstring>

namespace vesk {

MemoryInputStream::MemoryInputStream(const void* source, size_t size)
    : size(size), data(new uint8_t[size]) {
    // memcpy must not get a null source, even for zero bytes.
    if (size > 0)
        memcpy(data.get(), source, size);
}

MemoryInputStream::MemoryInputStream(const std::string& text)
    : MemoryInputStream(text.data(), text.size()) {}

size_t MemoryInputStream::read(void* buffer, size_t& length) {
    // With 10 bytes and position 8, a request for 5 becomes 2, and the next 0.
    length = std::min(length, size - position);
    if (length > 0)
        memcpy(buffer, data.get() + position, length);
    position += length;
    return length;
}

size_t StringOutputStream::write(const void* buffer, size_t length) {
    target.append(static_cast<const char*>(buffer), length);
    return length;
}

} // namespace vesk
