// The zlib inflater of compressed transfers on hostile streams.
#include "support/InflaterChecks.h"

#include <torvane/ZUtils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk::fuzz::InflaterChecks<vesk::ZFilter, vesk::UnZFilter>::run(data, size);
    return 0;
}
