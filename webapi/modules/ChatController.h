#ifndef TORVANE_WEBAPI_CHATCONTROLLER_H
#define TORVANE_WEBAPI_CHATCONTROLLER_H

#include "api/ApiRequest.h"
#include "api/WebUser.h"

#include <torvane/ChatHandlerBase.h>
#include <torvane/ChatMessage.h>
#include <torvane/LogMessage.h>
#include <torvane/OutgoingChatMessage.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace webserver {

class Session;
class SubscribableApiModule;

// The chat half of a hub's or a private chat's API submodule: six routes on the owner's route table
// and the "<prefix>_message", "_status", "_updated" and "_text_command" events sent through it.
//
// The owner constructs the controller first in its own constructor, outlives it and forwards the
// chat's listener events to the on* entry points on the threads that fire them; handlers run on web
// server threads. The chat is held shared and may be replaced (a hub's redirect) while handlers run:
// each use takes its own reference under the atomic swap.
class ChatController {
public:
    using json = nlohmann::json;
    using ChatPtr = std::shared_ptr<vesk::ChatHandlerBase>;

    ChatController(SubscribableApiModule* module, ChatPtr chat, std::string prefix, Access view, Access edit,
                   Access send);

    void setChat(ChatPtr chat);

    void onChatMessage(const vesk::ChatMessagePtr& message);
    // A message posted for one session (a non-empty owner label) reaches only that session.
    void onStatusMessage(const vesk::LogMessagePtr& message, const std::string& ownerLabel);
    void onMessagesUpdated();
    void onChatCommand(const vesk::OutgoingChatMessage& message);

    // "session:<id>", or "extension:<user name>" for an extension's session, then ":" and the suffix
    // when one is given; empty while no socket is attached to the module.
    static std::string getOwnerLabel(const SubscribableApiModule& module, const std::string& suffix);
    // The words of a command text; a double quote starts or ends a run of words that is one token.
    static std::vector<std::string> tokenizeCommand(const std::string& text);

private:
    int handlePostChatMessage(ApiRequest& request);
    int handlePostStatusMessage(ApiRequest& request);
    int handleGetMessages(ApiRequest& request);
    int handleSetRead(ApiRequest& request);
    int handleClear(ApiRequest& request);
    int handleGetMessageHighlight(ApiRequest& request);

    ChatPtr getChat() const;
    std::string eventName(const char* kind) const { return prefix + "_" + kind; }
    void sendMessageCounts(const ChatPtr& chat);
    // The permission names of the web user whose session posted the command.
    static json getCommandPermissions(const vesk::OutgoingChatMessage& message, const Session& anySession);

    SubscribableApiModule* const module;
    // Read and replaced only through std::atomic_load/atomic_store.
    ChatPtr chat;
    const std::string prefix;
};

} // namespace webserver

#endif
