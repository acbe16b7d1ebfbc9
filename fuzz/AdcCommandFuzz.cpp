// ADC command lines from hubs, peers and UDP datagrams, in the normal and the tunnel form: parsing
// fails only with ParseException, and a parsed command written back parses to the same command.
#include "support/FuzzEnvironment.h"

#include <torvane/AdcCommand.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using vesk::AdcCommand;
using vesk::ParseException;
using vesk::fuzz::FuzzEnvironment;

std::optional<AdcCommand> parse(const std::string& line, bool nmdc) {
    try {
        return AdcCommand(line, nmdc);
    } catch (const ParseException&) {
        return std::nullopt;
    }
}

// SIDs go into the header raw, and a trailing empty parameter is a trailing space, which reads as
// nothing: lines holding either are not written by the client itself. In the tunnel form a "|"
// would end the line on the wire, so it is written as its entity and reads back as that.
bool isWritable(const AdcCommand& command, bool nmdc) {
    const auto plainSid = [](uint32_t sid) {
        return AdcCommand::fromSID(sid).find_first_of(" \\") == std::string::npos;
    };
    const auto& params = command.getParameters();
    const bool hasSeparator = std::any_of(params.begin(), params.end(), [](const std::string& param) {
        return param.find('|') != std::string::npos;
    });
    return plainSid(command.getFrom()) && plainSid(command.getTo()) && (params.empty() || !params.back().empty()) &&
           !(nmdc && hasSeparator);
}

void checkRoundTrip(AdcCommand& command, bool nmdc) {
    if (!isWritable(command, nmdc))
        return;
    if (command.getType() == AdcCommand::TYPE_FEATURE)
        command.setFeatures("+TCP4");
    std::string line = command.toString(command.getFrom(), nmdc);
    line.pop_back();

    const auto reparsed = parse(line, nmdc);
    FuzzEnvironment::require(reparsed.has_value(), "a written command parses");
    FuzzEnvironment::require(reparsed->getParameters() == command.getParameters(), "the same parameters");
    FuzzEnvironment::require(reparsed->getCommand() == command.getCommand(), "the same command");
    FuzzEnvironment::require(reparsed->getType() == command.getType(), "the same type");
    FuzzEnvironment::require(reparsed->getFrom() == command.getFrom(), "the same source");
    FuzzEnvironment::require(reparsed->getTo() == command.getTo(), "the same target");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (const bool nmdc : {false, true}) {
        if (auto command = parse(line, nmdc)) {
            std::string value;
            command->getParam("NI", 0, value);
            command->hasFlag("ME", 1);
            checkRoundTrip(*command, nmdc);
        }
    }
    return 0;
}
