// A partial source's parts from a hostile peer, as the queue takes them in, and the segment the
// queue then chooses to fetch from it: never a range outside the file, and never one of no size
// other than the answers that mean "nothing now".
#include "support/FuzzEnvironment.h"

#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;

constexpr int64_t BLOCK = 64 * 1024;

uint16_t readWord(const uint8_t*& data, size_t& size) {
    if (size < 2) {
        size = 0;
        return 0;
    }
    uint16_t value;
    std::memcpy(&value, data, 2);
    data += 2;
    size -= 2;
    return value;
}

bool isNothingNow(const vesk::Segment& segment) {
    return (segment.getStart() == 0 && segment.getSize() == -1) ||
           (segment.getStart() == -1 && segment.getSize() == 0) ||
           (segment.getStart() == 0 && segment.getSize() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    // The file: 20 MiB and up, in 64 KiB blocks; some of its blocks finished.
    const int64_t fileSize = 20 * 1024 * 1024 + static_cast<int64_t>(readWord(data, size)) * 4099;
    const int finishedRuns = readWord(data, size) % 8;
    auto file = std::make_shared<vesk::QueueItem>("/dl/f.bin", fileSize, vesk::Priority::NORMAL, 0, 0,
                                                  vesk::TTHValue(), "/dl/f.bin.dctmp", 1);
    for (int i = 0; i < finishedRuns; ++i) {
        const int64_t start = readWord(data, size) * BLOCK;
        const int64_t length = (readWord(data, size) % 64 + 1) * BLOCK;
        if (start < fileSize)
            file->addFinishedSegment(vesk::Segment(start, std::min(length, fileSize - start)));
    }

    auto source = std::make_shared<vesk::QueueItem::PartialSource>("", "127.0.0.1:1511", "127.0.0.1", "1");
    while (size >= 2)
        source->parts.push_back(readWord(data, size));
    // What the queue refuses to take never reaches the segment choice.
    if (!vesk::QueueManager::isValidPartsInfo(source->parts))
        return 0;

    const auto segment = file->getNextSegment(BLOCK, 4 * BLOCK, 0, source, false);
    if (isNothingNow(segment))
        return 0;
    FuzzEnvironment::require(segment.getStart() >= 0 && segment.getEnd() <= fileSize,
                             "the segment lies inside the file");
    FuzzEnvironment::require(segment.getSize() > 0, "the segment has a size");
    return 0;
}
