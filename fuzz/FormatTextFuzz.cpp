// The translation formatter on hostile texts: language files are downloaded by users, so a text
// whose placeholders are malformed or do not match the arguments must still give a result, and a
// text that names every argument gives all of them, filled in or appended.
#include "support/FuzzEnvironment.h"

#include <torvane/ResourceManager.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;

void requireHolds(const std::string& output, const std::string& argument) {
    FuzzEnvironment::require(output.find(argument) != std::string::npos, "the output holds every argument");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString();
    const std::string word = input.ConsumeRandomLengthString();
    const int number = input.ConsumeIntegral<int>();
    const int64_t bytes = input.ConsumeIntegral<int64_t>();

    vesk::formatText(text, word);
    vesk::formatText(text, number, word);
    vesk::formatText(text, word, bytes, number, word);

    // "Z" continues no placeholder that the text may end in, so the numbered ones after it stand.
    const auto output = vesk::formatText(text + "Z %1% %2% %3%", word, number, bytes);
    requireHolds(output, word);
    requireHolds(output, std::to_string(number));
    requireHolds(output, std::to_string(bytes));
    return 0;
}
