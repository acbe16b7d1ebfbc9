/*
 * Makes a chat message out of raw text and finds the own nick and highlights in it. The
 * constructor cleans the text once and it stays const, so checkMentions, parseHighlights and
 * format work on the same string. parseHighlights also reads the recipient, so a later setTo does
 * not change what it found.
 */
#include "ChatMessage.h"

#include "ClientManager.h"
#include "Identity.h"
#include "LogMessage.h"
#include "OnlineUser.h"

#include <ctime>

namespace vesk {

// A message by the own user starts as read, one without a sender as unread.
ChatMessage::ChatMessage(const std::string& text, const OnlineUserPtr& from, const OnlineUserPtr& to,
                         const OnlineUserPtr& replyTo)
    : from(from), to(to), replyTo(replyTo), time(std::time(nullptr)),
      read(from && from->getUser() == ClientManager::getInstance()->getOwnUser()), text(cleanText(text)),
      id(nextMessageId()) {}

ChatMessage::~ChatMessage() = default;

void ChatMessage::setTo(const OnlineUserPtr& user) { to = user; }

void ChatMessage::setReplyTo(const OnlineUserPtr& user) { replyTo = user; }

std::string ChatMessage::cleanText(const std::string& text) {
    const auto withoutReturns = LogMessage::cleanText(text);
    // Built in one pass: inserting in place would move the rest of a long text once per line.
    std::string cleaned;
    cleaned.reserve(withoutReturns.size());
    for (size_t p = 0; p < withoutReturns.size(); ++p) {
        cleaned += withoutReturns[p];
        // In "a", a newline and "<b> c", the second line becomes "- <b> c". Cleaning that again
        // adds no second marker, as the line now starts with "-"; format cleans the text once
        // more.
        if (withoutReturns[p] == '\n' && p + 1 < withoutReturns.size() &&
            (withoutReturns[p + 1] == '[' || withoutReturns[p + 1] == '<'))
            cleaned += "- ";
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
    // An empty nick would be found at position 0 of every text. Case counts, and a match may lie
    // inside a word: "ann" is found in "channel".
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
    // Without a sender the nick is empty, so "hi" gives "<> hi".
    const auto nick = from ? from->getIdentity().getNick() : std::string();
    // A hub may hand on a nick with line breaks: the whole line gets the cleaning of a text.
    return cleanText(thirdPerson ? "* " + nick + " " + text : "<" + nick + "> " + text);
}

} // namespace vesk
