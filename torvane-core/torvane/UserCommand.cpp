#include "UserCommand.h"

#include "AdcCommand.h"
#include "StringTokenizer.h"

#include <algorithm>

namespace vesk {

UserCommand::UserCommand(int id, int type, int context, int flags, const std::string& name,
                         const std::string& command, const std::string& to, const std::string& hub)
    : flags(flags), id(id), type(type), context(context), name(name), command(command), to(to), hub(hub) {
    setDisplayName();
}

UserCommand::UserCommand(const UserCommand& rhs) { *this = rhs; }

UserCommand& UserCommand::operator=(const UserCommand& rhs) {
    flags = rhs.flags;
    id = rhs.id;
    type = rhs.type;
    context = rhs.context;
    name = rhs.name;
    command = rhs.command;
    to = rhs.to;
    hub = rhs.hub;
    setDisplayName();
    return *this;
}

void UserCommand::setName(const std::string& value) {
    name = value;
    setDisplayName();
}

void UserCommand::setDisplayName() {
    // A tab stands in for a literal slash while the path is split.
    std::string path = name;
    for (size_t pos = path.find("//"); pos != std::string::npos; pos = path.find("//", pos + 1))
        path.replace(pos, 2, "\t");

    StringTokenizer parts(path, '/');
    displayName = std::move(parts.getTokens());
    for (auto& part : displayName)
        std::replace(part.begin(), part.end(), '\t', '/');
}

std::string UserCommand::formatCommand(const ParameterMap& params, bool adcHub, time_t time) const {
    if (!adcHub || isChat())
        return Util::formatParams(command, params, nullptr, time);
    return Util::formatParams(
        command, params, [](const std::string& value) { return AdcCommand::escape(value, false); }, time);
}

bool UserCommand::isAdcHub(const std::string& hubUrl) {
    return hubUrl.compare(0, 6, "adc://") == 0 || hubUrl.compare(0, 7, "adcs://") == 0;
}

} // namespace vesk
