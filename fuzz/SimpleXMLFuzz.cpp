// The XML tree on hostile documents: whatever it accepts, it must write out so that it reads the
// written text back to the same tree.
#include "support/FuzzEnvironment.h"

#include <torvane/Exception.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>

#include <cstdint>
#include <string>

namespace {

using vesk::SimpleXML;
using vesk::fuzz::FuzzEnvironment;

void checkRoundTrip(const std::string& text, int flags) {
    SimpleXML document;
    try {
        document.fromXML(text, flags);
    } catch (const vesk::SimpleXMLException&) {
        return;
    }
    const std::string written = document.toXML();
    SimpleXML reread;
    try {
        reread.fromXML(SimpleXML::utf8Header + written);
    } catch (const vesk::SimpleXMLException& e) {
        FuzzEnvironment::require(false, "the written document reads back: " + e.getError());
    }
    FuzzEnvironment::require(reread.toXML() == written, "the document read back is the one written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkRoundTrip(text, 0);
    checkRoundTrip(text, vesk::SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8);
    return 0;
}
