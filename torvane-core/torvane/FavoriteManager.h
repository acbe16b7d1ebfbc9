#ifndef TORVANE_FAVORITEMANAGER_H
#define TORVANE_FAVORITEMANAGER_H

#include "CriticalSection.h"
#include "Singleton.h"
#include "UserCommand.h"

#include <string>
#include <vector>

namespace vesk {

// The favourites store, so far its user commands: those the user saved and those the hubs sent
// (not saved, dropped when their hub goes). Safe to call from any thread: cs guards the list.
class FavoriteManager : public Singleton<FavoriteManager> {
public:
    // A hub's unsaved commands beyond this many are not taken.
    static constexpr size_t maxHubUserCommands = 2000;

    // Stores a command under a new id and returns a copy. A hub's unsaved command that it holds
    // already under the same name, context, type and target only gets the new text.
    UserCommand addUserCommand(int type, int context, int flags, const std::string& name,
                               const std::string& command, const std::string& to, const std::string& hub);
    // The id of the command of that name and hub, or -1.
    int findUserCommand(const std::string& name, const std::string& hub) const;
    void removeUserCommand(int id);
    // The hub's unsaved commands that share a context bit with the given ones.
    void removeUserCommands(int context, const std::string& hub);
    std::vector<UserCommand> getUserCommands() const;

private:
    mutable SharedMutex cs;
    std::vector<UserCommand> userCommands;
    int lastId = 0;
};

} // namespace vesk

#endif
