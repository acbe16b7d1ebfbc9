/*
 * Keeps a menu command as plain fields and derives from its slash-separated name the path parts a
 * menu shows. Those parts are a cache: the constructor, assignment and setName each end in
 * setDisplayName, and new code that writes name must do the same. The remaining functions fill in
 * the command text, end its line and recognise ADC hub addresses.
 */
#include "UserCommand.h"

namespace vesk {

UserCommand::UserCommand(int id, int type, int context, int flags, const std::string& name,
                         const std::string& command, const std::string& to, const std::string& hub)
    : flags(flags), id(id), type(type), context(context), name(name), command(command), to(to), hub(hub) {
    setDisplayName();
}

// The members already have their defaults here, and operator= then sets every one. A field added
// to the class must be added there too, or copies lose it.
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
    // One pass over the name: a hub picks it, and every copy of the command splits it again.
    displayName.clear();
    std::string part;
    // "a//b/c" gives "a/b" and "c"; "/a/" gives just "a".
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c != '/') {
            // Names written with a tab for a literal slash keep showing it as one.
            part += c == '\t' ? '/' : c;
        } else if (i + 1 < name.size() && name[i + 1] == '/') {
            part += '/';
            ++i;
        } else if (!part.empty()) {
            displayName.push_back(std::move(part));
            part.clear();
        }
    }
    if (!part.empty())
        displayName.push_back(std::move(part));
}

std::string UserCommand::formatCommand(const ParameterMap& params, const Util::ValueFilter& rawEscape,
                                       time_t time) const {
    return Util::formatParams(command, params, isChat() ? Util::ValueFilter() : rawEscape, time);
}

std::string UserCommand::withLineEnd(const std::string& line, char lineEnd) {
    // An empty line stays empty, so a command without text does not turn into a lone terminator.
    return !line.empty() && line.back() != lineEnd ? line + lineEnd : line;
}

bool UserCommand::isAdcHub(const std::string& hubUrl) {
    return hubUrl.compare(0, 6, "adc://") == 0 || hubUrl.compare(0, 7, "adcs://") == 0;
}

} // namespace vesk
