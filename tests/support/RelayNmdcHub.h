#ifndef TORVANE_TESTS_RELAYNMDCHUB_H
#define TORVANE_TESTS_RELAYNMDCHUB_H

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// A minimal NMDC hub on a free port of 127.0.0.1 that lets several real clients meet: each gets a
// $Lock and, after $ValidateNick, $HubName and $Hello; $GetNickList is answered with the others'
// $MyINFO; a $MyINFO goes to everyone (the sender too), a $Search to everyone else; $ConnectToMe
// and $RevConnectToMe go to the nick they name; a leaving user is announced with $Quit. Everything
// else is taken and dropped. Unlike ScriptedNmdcHub it checks nothing: it is the meeting place of
// transfer and search tests.
//
// All relaying runs on the hub's own thread; the public functions may be called from any thread.
class RelayNmdcHub {
public:
    RelayNmdcHub();
    ~RelayNmdcHub();
    RelayNmdcHub(const RelayNmdcHub&) = delete;
    RelayNmdcHub& operator=(const RelayNmdcHub&) = delete;

    // "dchub://127.0.0.1:PORT".
    std::string url() const;
    // Waits until a user of the nick has sent its $MyINFO; false after the time given.
    bool waitForUser(const std::string& nick, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every line received so far, each after its sender's nick (or "?") and ": ", for failure messages.
    std::string transcript() const;

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    // Below, only on the hub's thread.
    void accept();
    void readLine(const SessionPtr& session);
    void handle(const SessionPtr& session, const std::string& line);
    void sendTo(const std::string& nick, const std::string& line);
    void write(const SessionPtr& session, const std::string& line);
    void flush(const SessionPtr& session);
    void leave(const SessionPtr& session);

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning;
    boost::asio::ip::tcp::acceptor acceptor;
    std::string port;
    std::vector<SessionPtr> sessions;

    // Guards the two below; changed is signalled when they change.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> announced;
    std::vector<std::string> received;

    std::thread runner;
};

} // namespace vesk::test

#endif
