#include "FavoriteManager.h"

#include <algorithm>

namespace vesk {

UserCommand FavoriteManager::addUserCommand(int type, int context, int flags, const std::string& name,
                                            const std::string& command, const std::string& to,
                                            const std::string& hub) {
    WLock l(cs);
    if (flags & UserCommand::FLAG_NOSAVE) {
        size_t hubCommands = 0;
        for (auto& existing : userCommands) {
            if (!existing.isSet(UserCommand::FLAG_NOSAVE) || existing.getHub() != hub)
                continue;
            if (existing.getName() == name && existing.getContext() == context && existing.getType() == type &&
                existing.getTo() == to) {
                existing.setCommand(command);
                return existing;
            }
            ++hubCommands;
        }
        if (hubCommands >= maxHubUserCommands)
            return userCommands.back();
    }
    userCommands.emplace_back(++lastId, type, context, flags, name, command, to, hub);
    return userCommands.back();
}

int FavoriteManager::findUserCommand(const std::string& name, const std::string& hub) const {
    RLock l(cs);
    const auto found = std::find_if(userCommands.begin(), userCommands.end(), [&](const UserCommand& command) {
        return command.getName() == name && command.getHub() == hub;
    });
    return found == userCommands.end() ? -1 : found->getId();
}

void FavoriteManager::removeUserCommand(int id) {
    WLock l(cs);
    userCommands.erase(std::remove_if(userCommands.begin(), userCommands.end(),
                                      [id](const UserCommand& command) { return command.getId() == id; }),
                       userCommands.end());
}

void FavoriteManager::removeUserCommands(int context, const std::string& hub) {
    WLock l(cs);
    userCommands.erase(std::remove_if(userCommands.begin(), userCommands.end(),
                                      [&](const UserCommand& command) {
                                          return command.isSet(UserCommand::FLAG_NOSAVE) &&
                                                 command.getHub() == hub && (command.getContext() & context) != 0;
                                      }),
                       userCommands.end());
}

std::vector<UserCommand> FavoriteManager::getUserCommands() const {
    RLock l(cs);
    return userCommands;
}

} // namespace vesk
