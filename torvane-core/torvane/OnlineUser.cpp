/*
 * Answers hub questions by asking the held client at each call, so nothing about the hub is copied
 * here, and combines those answers with the identity to find the private chat log.
 */
#include "OnlineUser.h"

#include "Client.h"
#include "LogManager.h"

namespace vesk {

// The client must not be null: the hub getters dereference it unchecked.
OnlineUser::OnlineUser(const UserPtr& user, const ClientPtr& client, uint32_t sid)
    : identity(user, sid), client(client) {}

const std::string& OnlineUser::getHubUrl() const noexcept { return client->getHubUrl(); }

std::string OnlineUser::getHubName() const noexcept { return client->getHubName(); }

std::string OnlineUser::getLogPath() const {
    // The texts are made only when the path format asks for them.
    ParameterMap params;
    // These lambdas capture this, so params must not outlive the object.
    params["userNI"] = std::function<std::string()>([this] { return identity.getNick(); });
    params["hubNI"] = std::function<std::string()>([this] { return getHubName(); });
    params["myNI"] = std::function<std::string()>([this] { return client->getMyIdentity().getNick(); });
    params["userCID"] = std::function<std::string()>([this] { return getUser()->getCID().toBase32(); });
    params["hubURL"] = std::function<std::string()>([this] { return getHubUrl(); });
    return LogManager::getInstance()->getPmLogPath(getUser()->getCID(), getUser()->isSet(User::NMDC), params,
                                                   false);
}

// Case counts: "Zed" sorts before "adam", as 'Z' (0x5A) is below 'a' (0x61). Equal nicks are
// equivalent, even for different users.
bool OnlineUser::NickSort::operator()(const OnlineUserPtr& left, const OnlineUserPtr& right) const {
    return left->getIdentity().getNick() < right->getIdentity().getNick();
}

} // namespace vesk
