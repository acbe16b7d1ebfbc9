/*
 * Keeps the list of user commands and decides which of them are offered for a given set of hubs.
 * Commands flagged FLAG_NOSAVE, such as those a hub sends, share one vector with the stored ones,
 * and changes to them do not call setDirty. The list is read and changed under cs, and callers get
 * copies or ids, so later edits go back through the id. List order matters: it is the order in
 * which commands are offered and searched.
 */
#include "FavoriteManager.h"

#include "ClientManager.h"
#include "ResourceManager.h"

#include <algorithm>

namespace vesk {

namespace {

bool isAdcScope(const std::string& hub) { return UserCommand::isAdcHub(hub); }

bool matchesAdcHub(const UserCommand& command, const std::string& hubUrl, bool op) {
    const auto& scope = command.getHub();
    if (scope == "adc://" || scope == "adcs://")
        return true;
    if (scope == "adc://op" || scope == "adcs://op")
        return op;
    return scope == hubUrl;
}

// An empty scope fits whichever hub is asked about, and "op" fits where the user is an operator.
// Anything else is compared as a full URL.
bool matchesNmdcHub(const UserCommand& command, const std::string& hubUrl, bool op) {
    const auto& scope = command.getHub();
    if (scope.empty())
        return true;
    if (scope == "op")
        return op;
    return scope == hubUrl;
}

// The scope's own form tells which kind of hub a command is for. A chat command scoped "op" is
// therefore offered on an ADC hub where the user is an operator, while a non-chat one with that
// scope is not.
bool offeredOn(const UserCommand& command, const std::string& hubUrl, bool op) {
    const bool adcHub = isAdcScope(hubUrl);
    const bool adcCommand = isAdcScope(command.getHub());
    if (adcHub && adcCommand)
        return matchesAdcHub(command, hubUrl, op);
    // Chat commands are plain messages, which every hub kind takes.
    if (adcHub == adcCommand || command.isChat())
        return matchesNmdcHub(command, hubUrl, op);
    return false;
}

} // namespace

// Since these go in as FLAG_NOSAVE, a repeated call with unchanged names rewrites the existing
// entries instead of adding duplicates.
void FavoriteManager::addDefaultUserCommands() {
    const auto add = [this](ResourceManager::StringId name, int context, const std::string& command) {
        addUserCommand(UserCommand::TYPE_RAW_ONCE, context, UserCommand::FLAG_NOSAVE, ResourceManager::getString(name),
                       command, "", "op");
    };
    add(ResourceManager::KickUser, UserCommand::CONTEXT_USER | UserCommand::CONTEXT_SEARCH,
        "$To: %[userNI] From: %[myNI] $<%[myNI]> You are being kicked because: %[kickline:Reason]|<%[myNI]> is "
        "kicking %[userNI] because: %[kickline:Reason]|$Kick %[userNI]|");
    add(ResourceManager::KickUserFile, UserCommand::CONTEXT_SEARCH,
        "$To: %[userNI] From: %[myNI] $<%[myNI]> You are being kicked because: %[kickline:Reason] %[fileFN]|<%[myNI]> "
        "is kicking %[userNI] because: %[kickline:Reason] %[fileFN]|$Kick %[userNI]|");
    add(ResourceManager::RedirectUser, UserCommand::CONTEXT_USER | UserCommand::CONTEXT_SEARCH,
        "$OpForceMove $Who:%[userNI]$Where:%[line:Target Server]$Msg:%[line:Message]|");
}

// Name, context, type, target and hub together identify an unsaved command; sending the same five
// again changes its text but keeps its id and place. Stored commands skip this check and are
// appended even when identical.
UserCommand FavoriteManager::addUserCommand(int type, int context, int flags, const std::string& name,
                                            const std::string& command, const std::string& to,
                                            const std::string& hub) {
    // A copy, because once the lock is released another thread may change the vector and leave a
    // reference into it dangling.
    UserCommand added;
    {
        WLock l(cs);
        if (flags == UserCommand::FLAG_NOSAVE) {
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
            // Tested after the full scan, so a hub at its limit can still replace a command it
            // already has.
            if (hubCommands >= maxHubUserCommands)
                return userCommands.back();
        }
        added = userCommands.emplace_back(lastId++, type, context, flags, name, command, to, hub);
    }
    if (!added.isSet(UserCommand::FLAG_NOSAVE))
        setDirty();
    return added;
}

bool FavoriteManager::getUserCommand(int id, UserCommand& command) const {
    RLock l(cs);
    const auto found = std::find_if(userCommands.begin(), userCommands.end(),
                                    [id](const UserCommand& existing) { return existing.getId() == id; });
    if (found == userCommands.end())
        return false;
    command = *found;
    return true;
}

// Swaps two entries and does not shift those between: moving A by 2 in A, B, C gives C, B, A. Ids
// travel with their commands.
bool FavoriteManager::moveUserCommand(int id, int distance) {
    WLock l(cs);
    const auto found = std::find_if(userCommands.begin(), userCommands.end(),
                                    [id](const UserCommand& existing) { return existing.getId() == id; });
    if (found == userCommands.end())
        return false;
    // Signed arithmetic lets a move past the front show as negative: index 1 moved by -2 gives -1
    // and is refused, leaving the list unchanged.
    const auto position = static_cast<int64_t>(found - userCommands.begin()) + distance;
    if (position < 0 || position >= static_cast<int64_t>(userCommands.size()))
        return false;
    std::swap(*found, userCommands[static_cast<size_t>(position)]);
    return true;
}

// Replaces the whole record that has the same id. An unknown id changes nothing and does not call
// setDirty.
void FavoriteManager::updateUserCommand(const UserCommand& command) {
    bool found = false;
    {
        WLock l(cs);
        for (auto& existing : userCommands) {
            if (existing.getId() == command.getId()) {
                existing = command;
                found = true;
                break;
            }
        }
    }
    if (found && !command.isSet(UserCommand::FLAG_NOSAVE))
        setDirty();
}

void FavoriteManager::removeUserCommand(int id) {
    bool stored = false;
    {
        WLock l(cs);
        const auto found = std::find_if(userCommands.begin(), userCommands.end(),
                                        [id](const UserCommand& existing) { return existing.getId() == id; });
        if (found == userCommands.end())
            return;
        // Read before the erase, which invalidates the iterator.
        stored = !found->isSet(UserCommand::FLAG_NOSAVE);
        userCommands.erase(found);
    }
    if (stored)
        setDirty();
}

// One shared context bit is enough to remove the whole command: one made for CONTEXT_USER and
// CONTEXT_SEARCH goes when only CONTEXT_SEARCH is cleared. Stored commands for the same hub stay.
void FavoriteManager::removeUserCommands(int context, const std::string& hub) {
    WLock l(cs);
    userCommands.erase(std::remove_if(userCommands.begin(), userCommands.end(),
                                      [&](const UserCommand& command) {
                                          return command.isSet(UserCommand::FLAG_NOSAVE) &&
                                                 command.getHub() == hub && (command.getContext() & context) != 0;
                                      }),
                       userCommands.end());
}

void FavoriteManager::removeHubUserCommands(const std::string& hub) {
    WLock l(cs);
    userCommands.erase(std::remove_if(userCommands.begin(), userCommands.end(),
                                      [&](const UserCommand& command) {
                                          return command.isSet(UserCommand::FLAG_NOSAVE) && command.getHub() == hub;
                                      }),
                       userCommands.end());
}

int FavoriteManager::findUserCommand(const std::string& name, const std::string& hub) const {
    return findUserCommand(name, hub, false);
}

int FavoriteManager::findHubUserCommand(const std::string& name, const std::string& hub) const {
    return findUserCommand(name, hub, true);
}

// Gives the id of the first match in list order, or -1. With hubGivenOnly set, stored commands of
// the same name and hub are passed over.
int FavoriteManager::findUserCommand(const std::string& name, const std::string& hub, bool hubGivenOnly) const {
    RLock l(cs);
    const auto found = std::find_if(userCommands.begin(), userCommands.end(), [&](const UserCommand& command) {
        return (!hubGivenOnly || command.isSet(UserCommand::FLAG_NOSAVE)) && command.getName() == name &&
               command.getHub() == hub;
    });
    return found == userCommands.end() ? -1 : found->getId();
}

// A command is offered if it shares a context bit and fits at least one of the hubs; with no hubs
// the result is empty. op is only ever raised to true, so the caller must initialise it.
std::vector<UserCommand> FavoriteManager::getUserCommands(int context, const std::vector<std::string>& hubs,
                                                          bool& op) const {
    std::vector<bool> isOp(hubs.size());
    auto* clients = ClientManager::getInstance();
    for (size_t i = 0; i < hubs.size(); ++i) {
        // Operator status is collected before cs is taken, so the lock is not held during calls
        // into ClientManager. The entries line up with hubs by index.
        isOp[i] = clients->isOp(clients->getOwnUser(), hubs[i]);
        op = op || isOp[i];
    }

    std::vector<UserCommand> offered;
    RLock l(cs);
    for (const auto& command : userCommands) {
        if ((command.getContext() & context) == 0)
            continue;
        for (size_t i = 0; i < hubs.size(); ++i) {
            if (offeredOn(command, hubs[i], isOp[i])) {
                offered.push_back(command);
                // Stops at the first fitting hub, so a command that fits several is listed once.
                break;
            }
        }
    }
    return offered;
}

std::vector<UserCommand> FavoriteManager::getUserCommands() const {
    RLock l(cs);
    return userCommands;
}

} // namespace vesk
