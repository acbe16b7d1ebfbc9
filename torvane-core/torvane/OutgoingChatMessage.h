#ifndef TORVANE_OUTGOINGCHATMESSAGE_H
#define TORVANE_OUTGOINGCHATMESSAGE_H

#include <string>

namespace vesk {

// A chat text on its way out, with the originator that asked for it (opaque to the core).
struct OutgoingChatMessage {
    OutgoingChatMessage(std::string text, const void* owner, std::string ownerLabel, bool thirdPerson)
        : text(std::move(text)), owner(owner), ownerLabel(std::move(ownerLabel)), thirdPerson(thirdPerson) {}

    std::string text;
    const void* owner;
    std::string ownerLabel;
    bool thirdPerson;
};

} // namespace vesk

#endif
