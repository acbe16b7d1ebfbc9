// UTF-8 validation, repair, lower-casing and charset conversion on hostile bytes (names in file
// lists, hub and chat texts). What isValid accepts is exactly what re-encoding reproduces, and
// every repaired, lower-cased or converted text is valid.
#include "support/FuzzEnvironment.h"

#include <torvane/Utf8.h>

#include <cstdint>
#include <string>

namespace {

using vesk::Utf8;
using vesk::fuzz::FuzzEnvironment;

// Hubs and file lists name these; UTF-16 brings in surrogates from the other side.
const char* const charsets[] = {"CP1252", "ISO-8859-1", "CP1251", "SHIFT_JIS", "UTF-16LE"};

void checkValidation(const std::string& text) {
    const bool valid = Utf8::isValid(text);
    const std::string repaired = Utf8::sanitize(text);
    FuzzEnvironment::require(Utf8::isValid(repaired), "a repaired text is valid");
    if (valid)
        FuzzEnvironment::require(repaired == text, "a valid text re-encodes to itself");

    const std::string lower = Utf8::toLower(text);
    FuzzEnvironment::require(Utf8::isValid(lower), "a lower-cased text is valid");
}

void checkConversions(const std::string& text) {
    for (const char* charset : charsets) {
        const std::string converted = Utf8::fromCharset(text, charset);
        FuzzEnvironment::require(Utf8::isValid(converted), std::string("a text converted from ") + charset + " is valid");
        Utf8::toCharset(text, charset);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkValidation(text);
    checkConversions(text);
    return 0;
}
