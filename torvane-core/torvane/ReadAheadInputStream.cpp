#include "ReadAheadInputStream.h"

#include "Exception.h"
#include "ResourceManager.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vesk {

ReadAheadInputStream::ReadAheadInputStream(InputStream& source, size_t blockSize, size_t maxBlocks)
    : source(source), blockSize(blockSize), maxBlocks(std::max<size_t>(maxBlocks, 1)) {
    // Readers handle the core's exceptions only; the library's own would pass them by.
    try {
        reader = std::thread([this] { readSource(); });
    } catch (const std::system_error&) {
        throw ThreadException(ResourceManager::getString(ResourceManager::UnableToCreateThread));
    }
}

ReadAheadInputStream::~ReadAheadInputStream() {
    {
        std::lock_guard<std::mutex> l(cs);
        stopping = true;
    }
    changed.notify_all();
    reader.join();
}

void ReadAheadInputStream::readSource() noexcept {
    for (;;) {
        {
            std::unique_lock<std::mutex> l(cs);
            changed.wait(l, [this] { return stopping || blocks.size() < maxBlocks; });
            if (stopping)
                return;
        }
        std::vector<uint8_t> block;
        size_t filled = 0;
        std::exception_ptr error;
        try {
            block.resize(blockSize);
            while (filled < blockSize) {
                size_t length = blockSize - filled;
                const auto received = source.read(block.data() + filled, length);
                if (received == 0)
                    break;
                filled += received;
            }
        } catch (...) {
            error = std::current_exception();
        }
        block.resize(filled);
        std::lock_guard<std::mutex> l(cs);
        // What came before a failure is read before it.
        if (filled != 0)
            blocks.push_back(std::move(block));
        failure = error;
        sourceEnded = filled == 0 && !error;
        changed.notify_all();
        if (sourceEnded || failure)
            return;
    }
}

size_t ReadAheadInputStream::read(void* buffer, size_t& length) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t copied = 0;
    std::unique_lock<std::mutex> l(cs);
    changed.wait(l, [this] { return !blocks.empty() || sourceEnded || failure; });
    while (copied < length && !blocks.empty()) {
        const auto& front = blocks.front();
        const auto count = std::min(length - copied, front.size() - frontOffset);
        std::memcpy(out + copied, front.data() + frontOffset, count);
        copied += count;
        frontOffset += count;
        if (frontOffset == front.size()) {
            blocks.pop_front();
            frontOffset = 0;
        }
    }
    if (copied == 0 && failure)
        std::rethrow_exception(failure);
    l.unlock();
    changed.notify_all();
    length = copied;
    return copied;
}

} // namespace vesk
