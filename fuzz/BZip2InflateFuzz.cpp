// The bzip2 inflater of file lists on hostile streams.
#include "support/InflaterChecks.h"

#include <torvane/BZUtils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk::fuzz::InflaterChecks<vesk::BZFilter, vesk::UnBZFilter>::run(data, size);
    return 0;
}
