#ifndef TORVANE_TESTS_SCRIPTEDLINEPEER_H
#define TORVANE_TESTS_SCRIPTEDLINEPEER_H

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

struct TestCertificate;

// One end of a line protocol (ADC, NMDC) on 127.0.0.1 that plays a script. It either listens on a
// free port and takes every connection made to it (the newest is the one the script talks to), or
// connects to a port itself.
//
// Steps run in the order they were added, on the peer's own thread, as lines arrive: an expectation
// takes the next received line, a send writes at once. Steps may be added at any time, also while
// the script runs. A mismatch stops the script; waitForScript and failure report it. Apart from the
// script, waitForLine lets a test wait for received lines; it keeps its own position in them, so the
// two never take lines from each other.
//
// Every public function may be called from any thread; every wait is bounded by the time given.
class ScriptedLinePeer {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds patience{10000};

    // Listens on a free port of 127.0.0.1; over TLS with the certificate when one is given.
    explicit ScriptedLinePeer(char separator, const TestCertificate* certificate = nullptr);
    // Connects to the port of 127.0.0.1, over TLS when asked (accepting any certificate), showing
    // the client certificate when one is given.
    ScriptedLinePeer(char separator, const std::string& port, bool tls,
                     const TestCertificate* clientCertificate = nullptr);
    virtual ~ScriptedLinePeer();
    ScriptedLinePeer(const ScriptedLinePeer&) = delete;
    ScriptedLinePeer& operator=(const ScriptedLinePeer&) = delete;

    // The listening port; empty for a peer that connects.
    const std::string& getPort() const { return port; }

    // The next line must be exactly this one (without its separator).
    ScriptedLinePeer& expect(const std::string& line);
    ScriptedLinePeer& expectPrefix(const std::string& prefix);
    // Passes over received lines until one begins with the prefix.
    ScriptedLinePeer& skipTo(const std::string& prefix);
    // The same with a test of the line's own; the description names it in failures.
    using LineTest = std::function<bool(const std::string& line)>;
    ScriptedLinePeer& expectThat(LineTest test, const std::string& description);
    ScriptedLinePeer& skipUntil(LineTest test, const std::string& description);
    // Sends the line and the separator.
    ScriptedLinePeer& send(const std::string& line);
    // Sends the bytes as they are: several lines at once, a line without its separator, broken text.
    ScriptedLinePeer& sendRaw(const std::string& bytes);
    // Sends the line made from the last line the script took that begins with the prefix (any
    // line when it is empty). The function runs under the peer's lock: it must not call the peer.
    ScriptedLinePeer& reply(std::function<std::string(const std::string& line)> makeLine,
                            const std::string& toPrefix = {});
    // Closes the connection once what was sent before has gone out. A listening peer's later steps
    // then wait for the next connection.
    ScriptedLinePeer& disconnect();

    // Whether every step has run, waiting up to the time given; false on a mismatch or a time-out.
    bool waitForScript(Milliseconds timeout = patience);
    // What went wrong, or the step the script waits at; empty when the script is done.
    std::string failure() const;

    // The next received line that begins with the prefix, after the one the previous call returned.
    std::optional<std::string> waitForLine(const std::string& prefix, Milliseconds timeout = patience);
    // Every line received so far, from every connection, in order.
    std::vector<std::string> lines() const;

    // Stops taking what the other side sends, so that its writes back up; the read already under
    // way still takes its line. Resuming takes the held input first.
    void pauseReading();
    void resumeReading();

    // Waits until this many connections have been made (counted from the first).
    bool waitForConnections(size_t count, Milliseconds timeout = patience);
    // Waits until this many connections have ended, by either side.
    bool waitForDisconnects(size_t count, Milliseconds timeout = patience);

private:
    struct Connection;
    struct Step;
    using ConnectionPtr = std::shared_ptr<Connection>;

    ScriptedLinePeer(char separator, bool tls);
    void useCertificate(const TestCertificate& certificate);
    ScriptedLinePeer& addStep(Step step);
    template <typename Predicate>
    bool waitUntil(Milliseconds timeout, Predicate ready);

    // Below, only on the peer's thread.
    void accept();
    void connect(const std::string& toPort);
    void startSession(const ConnectionPtr& connection, bool asServer);
    void becomeCurrent(const ConnectionPtr& connection);
    void readLine(const ConnectionPtr& connection);
    void ended(const ConnectionPtr& connection);
    void advance();
    // Runs the next step; false when it has to wait. Called with lock held.
    bool runStep(Step& step);
    void write(const ConnectionPtr& connection, std::string bytes);
    void flush(const ConnectionPtr& connection);
    void close(const ConnectionPtr& connection);

    const char separator;
    std::string port;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning;
    boost::asio::ip::tcp::acceptor acceptor;
    std::optional<boost::asio::ssl::context> tls;

    // Guards everything below; changed is signalled whenever it changes.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Step> steps;
    size_t nextStep = 0;
    std::string mismatch;
    std::vector<std::string> received;
    size_t scriptPosition = 0;
    size_t waitPosition = 0;
    ConnectionPtr current;
    size_t connections = 0;
    size_t disconnects = 0;
    bool readingPaused = false;
    // The connection whose reading stopped at a pause.
    ConnectionPtr heldReader;

    std::thread runner;
};

} // namespace vesk::test

#endif
