// UBD and UBN commands as they come from hubs and by UDP: no fault, and once every bundle has been
// idle for eleven seconds none is left and none of their tokens stays registered.
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"

#include <torvane/AdcCommand.h>
#include <torvane/ConnectionManager.h>
#include <torvane/StringTokenizer.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <cstdint>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk::fuzz::makeHubManagers();
    auto& uploads = *vesk::UploadManager::getInstance();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::set<std::string> tokens;
    const vesk::StringTokenizer lines(input, '\n');
    for (const auto& line : lines.getTokens()) {
        try {
            const vesk::AdcCommand command(line, false);
            std::string token;
            if (command.getParam("BU", 0, token))
                tokens.insert(token);
            if (command.getCommand() == vesk::AdcCommand::CMD_UBN) {
                uploads.onUBN(command);
            } else {
                uploads.onUBD(command);
            }
        } catch (const vesk::ParseException&) {
        }
    }
    for (int second = 0; second < 11; ++second)
        uploads.on(vesk::TimerManagerListener::Second(), vesk::TimerManager::getTick());
    for (const auto& token : tokens) {
        vesk::fuzz::FuzzEnvironment::require(!uploads.findBundle(token), "an idle bundle goes");
        vesk::fuzz::FuzzEnvironment::require(!vesk::ConnectionManager::getInstance()->tokens.hasToken(token, 0),
                                             "a gone bundle's token is free");
    }
    return 0;
}
