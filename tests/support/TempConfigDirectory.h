#ifndef TORVANE_TESTS_TEMPCONFIGDIRECTORY_H
#define TORVANE_TESTS_TEMPCONFIGDIRECTORY_H

#include "support/TempDirectory.h"

namespace vesk::test {

// A temporary directory that the core takes as its configuration directory (as with "-c"):
// settings, language files and the other standard directories live below it while it exists.
class TempConfigDirectory : public TempDirectory {
public:
    TempConfigDirectory();
};

} // namespace vesk::test

#endif
