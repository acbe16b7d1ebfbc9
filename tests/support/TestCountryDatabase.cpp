/*
 * Creates country databases by running a Perl script and checks them by looking up an address with
 * mmdblookup. Each external program goes through run, which reduces its exit status and expected
 * output to one result. The compressed form is made from a checked plain file that is deleted
 * afterwards.
 */
#include "support/TestCountryDatabase.h"

#include "support/ChildProcess.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

namespace vesk::test {

namespace {

const std::string writerScript = std::string(TORVANE_TEST_FIXTURES) + "/make-country-db.pl";

bool run(const std::string& program, const std::vector<std::string>& arguments, const std::string& expected = {}) {
    ChildProcess child(program, arguments, true);
    child.closeInput();
    // The result is kept rather than returned at once, so that the child's exit is awaited even
    // when the text never came. An empty expectation skips the output check.
    const bool sawExpected = expected.empty() || child.waitForOutput(expected);
    return child.waitForExit() == 0 && sawExpected;
}

} // namespace

bool TestCountryDatabase::available() {
    return ChildProcess::available("mmdblookup") &&
           run("perl", { "-MMaxMind::DB::Writer::Tree", "-e", "1" });
}

bool TestCountryDatabase::write(const std::string& path, const std::string& code) {
    // The quotes belong to the expected text: code DE must appear as "DE", not merely inside a
    // longer word.
    return run("perl", { writerScript, path, code }) &&
           run("mmdblookup", { "--file", path, "--ip", "10.1.2.3", "country", "iso_code" }, "\"" + code + "\"");
}

bool TestCountryDatabase::writeCompressed(const std::string& path, const std::string& code) {
    const std::string plain = path + ".plain";
    if (!write(plain, code))
        return false;
    std::ifstream input(plain, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    gzFile output = gzopen(path.c_str(), "wb");
    // gzwrite returns the number of uncompressed bytes taken, so it is compared with the input
    // size.
    const bool written = output && gzwrite(output, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                       static_cast<int>(bytes.size());
    // gzclose writes out what is still pending, so its result decides success too.
    const bool closed = output && gzclose(output) == Z_OK;
    std::remove(plain.c_str());
    return written && closed;
}

} // namespace vesk::test
