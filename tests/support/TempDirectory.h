#ifndef TORVANE_TESTS_TEMPDIRECTORY_H
#define TORVANE_TESTS_TEMPDIRECTORY_H

#include <string>

namespace vesk::test {

// A fresh private directory that is removed with everything in it when the object goes away.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Path with a trailing "/".
    const std::string& path() const { return root; }
    std::string file(const std::string& relative) const { return root + relative; }

    // Writes (creating parent directories) and reads whole files below the directory.
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    // Removes the files at the top level whose names begin with the prefix (a file, its backup and
    // its broken copies).
    void removeFilesStartingWith(const std::string& prefix) const;

private:
    std::string root;
};

} // namespace vesk::test

#endif
