// A hub's GET of a bloom filter: whatever it asks for, an accepted request never sizes the filter
// beyond what the share's file count allows, so a hub cannot make the client allocate at will.
#include "support/FuzzEnvironment.h"

#include <torvane/AdcCommand.h>
#include <torvane/AdcHub.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vesk::fuzz::FuzzEnvironment;
    FuzzEnvironment::get();
    if (size < 4)
        return 0;
    uint32_t fileCount;
    std::memcpy(&fileCount, data, sizeof(fileCount));
    const std::string line(reinterpret_cast<const char*>(data) + 4, size - 4);

    try {
        const vesk::AdcCommand get(line, false);
        const auto request = vesk::AdcHub::checkBloomRequest(get, fileCount);
        if (!request.answered || !request.reason.empty())
            return 0;
        FuzzEnvironment::require(request.k >= 1 && request.k <= 8 && request.h >= 1 && request.h <= 64,
                                 "an accepted request has k and h in range");
        const long double bound = 5.0L * (request.k * static_cast<long double>(fileCount) / 0.6931471805599453L + 64);
        FuzzEnvironment::require(request.m % 8 == 0 && request.m <= bound, "an accepted filter fits the share");
        FuzzEnvironment::require(request.h >= 32 || request.m <= (uint64_t(1) << request.h),
                                 "an accepted filter fits its positions");
    } catch (const vesk::ParseException&) {
    }
    return 0;
}
