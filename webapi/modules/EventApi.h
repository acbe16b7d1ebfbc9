#ifndef TORVANE_WEBAPI_EVENTAPI_H
#define TORVANE_WEBAPI_EVENTAPI_H

#include "api/SubscribableApiModule.h"
#include "server/WebServerManager.h"

#include <torvane/LogManagerListener.h>

namespace webserver {

// The section "events": the daemon's event log (the log's system message cache), its counts, and
// messages posted by API clients, with the events "event_message" and "event_counts".
// A new message is relayed through the task pool, so nothing is serialised on the posting thread,
// one relay after another, so that clients get the messages in the order they were logged; the read
// and cleared events are answered on the thread that fired them. The log manager must exist while
// any module does.
class EventApi : public SubscribableApiModule, private vesk::LogManagerListener {
public:
    explicit EventApi(Session* session);
    ~EventApi() override;

private:
    int handleReadMessages(ApiRequest& request);
    int handleGetCounts(ApiRequest& request);
    int handleGetMessages(ApiRequest& request);
    int handleClearMessages(ApiRequest& request);
    int handlePostMessage(ApiRequest& request);

    void onMessagesChanged();
    static json serializeCounts();

    void on(vesk::LogManagerListener::Message, const vesk::LogMessagePtr& message) noexcept override;
    void on(vesk::LogManagerListener::MessagesRead) noexcept override;
    void on(vesk::LogManagerListener::MessagesCleared) noexcept override;

    const WebServerManager::TaskStrand relays;
};

} // namespace webserver

#endif
