#include "ChatMessage.h"

#include "ClientManager.h"
#include "Identity.h"
#include "OnlineUser.h"

#include <ctime>

namespace vesk {

ChatMessage::ChatMessage(const std::string& text, const OnlineUserPtr& from, const OnlineUserPtr& to,
                         const OnlineUserPtr& replyTo)
    : from(from), to(to), replyTo(replyTo), time(std::time(nullptr)),
      read(from && from->getUser() == ClientManager::getInstance()->getOwnUser()), text(cleanText(text)),
      id(nextMessageId()) {}

ChatMessage::~ChatMessage() = default;

void ChatMessage::setTo(const OnlineUserPtr& user) { to = user; }

void ChatMessage::setReplyTo(const OnlineUserPtr& user) { replyTo = user; }

std::string ChatMessage::cleanText(const std::string& text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '\r')
            cleaned += c;
    }
    for (size_t p = cleaned.find('\n'); p != std::string::npos; p = cleaned.find('\n', p + 1)) {
        if (p + 1 < cleaned.size() && (cleaned[p + 1] == '[' || cleaned[p + 1] == '<')) {
            cleaned.insert(p + 1, "- ");
            p += 2;
        }
    }
    return cleaned;
}

void ChatMessage::checkMentions(const Identity& ownIdentity) {
    if (!from)
        return;
    const auto& writer = from->getIdentity();
    if (writer.getSID() == ownIdentity.getSID() || writer.isBot() || writer.isHub() || writer.isHidden())
        return;
    const auto ownNick = ownIdentity.getNick();
    if (!ownNick.empty() && text.find(ownNick) != std::string::npos)
        mentionedNick = ownNick;
}

void ChatMessage::parseHighlights(const Identity& ownIdentity, const MessageHighlightList& hookHighlights) {
    for (const auto& highlight : hookHighlights)
        MessageHighlight::insertHighlight(highlights, highlight);
    const auto found = MessageHighlight::parseHighlights(text, ownIdentity.getNick(), to ? to->getUser() : UserPtr());
    for (const auto& highlight : found)
        MessageHighlight::insertHighlight(highlights, highlight);
}

std::string ChatMessage::format() const {
    const auto nick = from ? from->getIdentity().getNick() : std::string();
    return thirdPerson ? "* " + nick + " " + text : "<" + nick + "> " + text;
}

} // namespace vesk
