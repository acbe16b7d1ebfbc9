#ifndef TORVANE_USERCOMMAND_H
#define TORVANE_USERCOMMAND_H

#include "Util.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// A menu entry a hub or the user defines: a menu path, a command text with "%[name]" parameters,
// the places it is offered and how it is sent. A plain value, not shared between threads.
class UserCommand {
public:
    enum Type {
        TYPE_SEPARATOR = 0,
        TYPE_RAW = 1,
        TYPE_RAW_ONCE = 2,
        TYPE_REMOVE = 3,
        TYPE_CHAT = 4,
        TYPE_CHAT_ONCE = 5,
        TYPE_CLEAR = 255,
    };

    enum Context {
        CONTEXT_HUB = 0x01,
        CONTEXT_USER = 0x02,
        CONTEXT_SEARCH = 0x04,
        CONTEXT_FILELIST = 0x08,
    };

    enum Flags {
        // Sent by a hub: not written to the favourites file.
        FLAG_NOSAVE = 0x01,
    };

    UserCommand() = default;
    UserCommand(int id, int type, int context, int flags, const std::string& name, const std::string& command,
                const std::string& to, const std::string& hub);
    UserCommand(const UserCommand& rhs);
    UserCommand& operator=(const UserCommand& rhs);

    int getId() const noexcept { return id; }
    void setId(int value) noexcept { id = value; }
    int getType() const noexcept { return type; }
    void setType(int value) noexcept { type = value; }
    int getContext() const noexcept { return context; }
    void setContext(int value) noexcept { context = value; }
    int getFlags() const noexcept { return flags; }
    bool isSet(Flags flag) const noexcept { return (flags & flag) != 0; }
    const std::string& getName() const noexcept { return name; }
    void setName(const std::string& value);
    const std::string& getCommand() const noexcept { return command; }
    void setCommand(const std::string& value) { command = value; }
    const std::string& getTo() const noexcept { return to; }
    void setTo(const std::string& value) { to = value; }
    const std::string& getHub() const noexcept { return hub; }
    void setHub(const std::string& value) { hub = value; }

    bool isRaw() const noexcept { return type == TYPE_RAW || type == TYPE_RAW_ONCE; }
    bool isChat() const noexcept { return type == TYPE_CHAT || type == TYPE_CHAT_ONCE; }
    bool isSeparator() const noexcept { return type == TYPE_SEPARATOR; }

    // The menu path in its parts: split at "/", "//" standing for a slash, empty parts dropped.
    const std::vector<std::string>& getDisplayName() const noexcept { return displayName; }
    void setDisplayName();

    // The command text with its parameters and the time filled in. The values of a raw command go
    // through the hub's escape, since they land inside a protocol line; a chat command's text is
    // escaped as a whole when its message is written, so its values are left as they are.
    std::string formatCommand(const ParameterMap& params, const Util::ValueFilter& rawEscape, time_t time) const;

    // A raw command as it goes on the wire: a hub's text may lack its line end, which would join it
    // to the next line we send.
    static std::string withLineEnd(const std::string& line, char lineEnd);

    // "adc://" or "adcs://" at the start, with this exact case.
    static bool isAdcHub(const std::string& hubUrl);

private:
    int flags = 0;
    int id = 0;
    int type = 0;
    int context = 0;
    std::string name;
    std::string command;
    std::string to;
    std::string hub;
    std::vector<std::string> displayName;
};

} // namespace vesk

#endif
