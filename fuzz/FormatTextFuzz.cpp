// The translation formatter on hostile texts: language files are downloaded by users, so a text
// whose placeholders are malformed or do not match the arguments must still give a result.
#include <torvane/ResourceManager.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString();
    const std::string word = input.ConsumeRandomLengthString();
    const int number = input.ConsumeIntegral<int>();
    const int64_t bytes = input.ConsumeIntegral<int64_t>();

    vesk::formatText(text, word);
    vesk::formatText(text, number, word);
    vesk::formatText(text, word, bytes, number, word);
    return 0;
}
