/*
 * Creates the temporary directory, then passes its path to Util::initialize.
 */
#include "support/TempConfigDirectory.h"

#include <torvane/Util.h>

namespace vesk::test {

TempConfigDirectory::TempConfigDirectory() {
    Util::initialize(path());
}

} // namespace vesk::test
