#ifndef TORVANE_FUZZ_FUZZENVIRONMENT_H
#define TORVANE_FUZZ_FUZZENVIRONMENT_H

#include "support/TempConfigDirectory.h"

#include <string>

namespace vesk::fuzz {

// What the fuzz targets need of the core, made once per process on first use: a private
// configuration directory, the shared text patterns, a settings store that keeps the log out of
// files and memory, and the log itself. Targets run on libFuzzer's one thread.
class FuzzEnvironment {
public:
    static FuzzEnvironment& get();

    FuzzEnvironment(const FuzzEnvironment&) = delete;
    FuzzEnvironment& operator=(const FuzzEnvironment&) = delete;

    const test::TempDirectory& directory() const { return config; }

    // A broken expectation is a finding like a crash: it is reported and the run stops.
    static void require(bool condition, const std::string& what);

private:
    FuzzEnvironment();

    test::TempConfigDirectory config;
};

} // namespace vesk::fuzz

#endif
