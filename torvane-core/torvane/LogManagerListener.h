/*
 * Each event has its own empty tag type as first argument, so overload resolution picks the
 * handler; a listener overrides those it needs and the others do nothing.
 */
#ifndef TORVANE_LOGMANAGERLISTENER_H
#define TORVANE_LOGMANAGERLISTENER_H

#include "LogMessage.h"

namespace vesk {

class LogManagerListener {
public:
    // Two events given the same number would be one type and their handlers would clash.
    template <int I>
    struct X {
        enum { TYPE = I };
    };
    using Message = X<0>;
    using MessagesRead = X<1>;
    using MessagesCleared = X<2>;

    virtual ~LogManagerListener() = default;
    virtual void on(Message, const LogMessagePtr&) noexcept {}
    virtual void on(MessagesRead) noexcept {}
    virtual void on(MessagesCleared) noexcept {}
};

} // namespace vesk

#endif
