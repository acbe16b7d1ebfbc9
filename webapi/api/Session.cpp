#include "api/Session.h"

#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <utility>

namespace webserver {

Session::Session(WebUserPtr user, std::string token, SessionType type, std::string ip)
    : started(vesk::TimerManager::getTick()), id(vesk::Util::rand()), token(std::move(token)), type(type),
      ip(std::move(ip)), user(std::move(user)) {}

} // namespace webserver
