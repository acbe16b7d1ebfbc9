/*
 * Plays the script as a state machine on one io_context thread. Whatever may let a step run (a
 * step added, a connection ready, a line received) ends in advance(), which runs steps until one
 * has to wait. Received lines from all connections go into one list, in which the script and
 * waitForLine each keep a position. That list and the script state are guarded by lock, while
 * sockets and output queues are used on the peer's thread once it runs. Initial accept or connect
 * operations are set up before that thread starts.
 */
#include "support/ScriptedLinePeer.h"

#include "support/TestCertificates.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace vesk::test {

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    // An empty prefix matches every line; a text shorter than the prefix does not match.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Uses either the plain socket or the TLS stream with its own inner socket; with TLS, plain stays
// unopened. Pending operations hold a shared pointer to it, which keeps the buffers alive until
// they complete.
struct ScriptedLinePeer::Connection {
    Connection(boost::asio::io_context& io, ssl::context* tls) : plain(io) {
        if (tls)
            secure.emplace(io, *tls);
    }

    tcp::socket& socket() { return secure ? secure->next_layer() : plain; }

    // The two stream types have no common base, so the operation is a generic callable
    // instantiated for both.
    template <typename Operation>
    void withStream(Operation operation) {
        if (secure)
            operation(*secure);
        else
            operation(plain);
    }

    tcp::socket plain;
    std::optional<ssl::stream<tcp::socket>> secure;
    boost::asio::streambuf input;
    std::string outgoing;
    // The bytes of the write under way, which must not change until it completes; newer bytes
    // gather in outgoing.
    std::string inFlight;
    bool writing = false;
    bool closeWhenFlushed = false;
    bool over = false;
};

struct ScriptedLinePeer::Step {
    enum Kind { EXPECT, SKIP, SEND, REPLY, DISCONNECT };

    Kind kind;
    // What an expectation looks for, what a send sends, the prefix of the line a reply answers.
    std::string text;
    // Set for EXPECT and SKIP only, as makeLine is for REPLY only.
    LineTest test;
    std::function<std::string(const std::string&)> makeLine;

    std::string describe() const {
        switch (kind) {
        case EXPECT:
            return "expect " + text;
        case SKIP:
            return "skip to " + text;
        case SEND:
            return "send \"" + text + "\"";
        case REPLY:
            return "reply to a line beginning \"" + text + "\"";
        case DISCONNECT:
            return "disconnect";
        }
        return {};
    }
};

// The work guard keeps io.run() from returning while nothing is pending, for example after a
// connecting peer has lost its connection.
ScriptedLinePeer::ScriptedLinePeer(char separator, bool withTls)
    : separator(separator), keepRunning(io.get_executor()), acceptor(io) {
    if (withTls)
        tls.emplace(ssl::context::tls);
}

// Requires tls to be set; both callers check this first.
void ScriptedLinePeer::useCertificate(const TestCertificate& certificate) {
    tls->use_certificate_chain_file(certificate.certificatePath);
    tls->use_private_key_file(certificate.keyPath, ssl::context::pem);
}

ScriptedLinePeer::ScriptedLinePeer(char separator, const TestCertificate* certificate)
    : ScriptedLinePeer(separator, certificate != nullptr) {
    if (certificate)
        useCertificate(*certificate);
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(loopback);
    acceptor.listen();
    port = std::to_string(acceptor.local_endpoint().port());
    // Queued before the thread exists, so this setup cannot overlap with a handler. The port is
    // already listening, so a client may connect as soon as the constructor returns.
    accept();
    runner = std::thread([this] { io.run(); });
}

ScriptedLinePeer::ScriptedLinePeer(char separator, const std::string& toPort, bool withTls,
                                   const TestCertificate* clientCertificate)
    : ScriptedLinePeer(separator, withTls) {
    if (tls)
        tls->set_verify_mode(ssl::verify_none);
    if (tls && clientCertificate)
        useCertificate(*clientCertificate);
    // Only starts the attempt. A failure shows up later as a mismatch, not as an exception here.
    connect(toPort);
    runner = std::thread([this] { io.run(); });
}

// Stops after the handler that is running; output still queued may be lost. The thread may not
// exist if a constructor threw after its delegated constructor had finished, for instance on an
// unreadable certificate.
ScriptedLinePeer::~ScriptedLinePeer() {
    io.stop();
    if (runner.joinable())
        runner.join();
}

ScriptedLinePeer& ScriptedLinePeer::expect(const std::string& line) {
    // The line is captured by value because the test runs later, on the peer's thread.
    return expectThat([line](const std::string& received) { return received == line; }, "\"" + line + "\"");
}

ScriptedLinePeer& ScriptedLinePeer::expectPrefix(const std::string& prefix) {
    return expectThat([prefix](const std::string& line) { return startsWith(line, prefix); },
                      "a line beginning \"" + prefix + "\"");
}

ScriptedLinePeer& ScriptedLinePeer::skipTo(const std::string& prefix) {
    return skipUntil([prefix](const std::string& line) { return startsWith(line, prefix); },
                     "a line beginning \"" + prefix + "\"");
}

ScriptedLinePeer& ScriptedLinePeer::expectThat(LineTest test, const std::string& description) {
    return addStep({Step::EXPECT, description, std::move(test), {}});
}

ScriptedLinePeer& ScriptedLinePeer::skipUntil(LineTest test, const std::string& description) {
    return addStep({Step::SKIP, description, std::move(test), {}});
}

ScriptedLinePeer& ScriptedLinePeer::send(const std::string& line) {
    return sendRaw(line + separator);
}

ScriptedLinePeer& ScriptedLinePeer::sendRaw(const std::string& bytes) {
    return addStep({Step::SEND, bytes, {}, {}});
}

ScriptedLinePeer& ScriptedLinePeer::reply(std::function<std::string(const std::string&)> makeLine,
                                          const std::string& toPrefix) {
    return addStep({Step::REPLY, toPrefix, {}, std::move(makeLine)});
}

ScriptedLinePeer& ScriptedLinePeer::disconnect() {
    return addStep({Step::DISCONNECT, {}, {}, {}});
}

ScriptedLinePeer& ScriptedLinePeer::addStep(Step step) {
    {
        std::lock_guard<std::mutex> guard(lock);
        steps.push_back(std::move(step));
    }
    // Posted so that steps run on the peer's thread even when added from another one. If the step
    // cannot run yet, a later line or connection calls advance() again.
    boost::asio::post(io, [this] { advance(); });
    return *this;
}

template <typename Predicate>
bool ScriptedLinePeer::waitUntil(Milliseconds timeout, Predicate ready) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate runs with the lock held, so it must not call a function that takes the lock.
    return changed.wait_for(guard, timeout, ready);
}

bool ScriptedLinePeer::waitForScript(Milliseconds timeout) {
    // Returns early on a mismatch, and at once when no step is left. failure() takes the lock
    // itself, which is why it is called after the wait has released it.
    return waitUntil(timeout, [this] { return !mismatch.empty() || nextStep == steps.size(); }) &&
           failure().empty();
}

std::string ScriptedLinePeer::failure() const {
    std::lock_guard<std::mutex> guard(lock);
    if (!mismatch.empty())
        return mismatch;
    if (nextStep < steps.size())
        return "the script waits at step " + std::to_string(nextStep + 1) + ": " + steps[nextStep].describe();
    return {};
}

std::optional<std::string> ScriptedLinePeer::waitForLine(const std::string& prefix, Milliseconds timeout) {
    std::optional<std::string> found;
    // The local position avoids testing a line twice within one call. waitPosition moves only on a
    // match: after a time-out the next call looks at the same lines again, while a match leaves
    // the lines before it behind for good.
    size_t position = waitPosition;
    waitUntil(timeout, [&] {
        for (; position < received.size(); ++position) {
            if (startsWith(received[position], prefix)) {
                found = received[position];
                waitPosition = position + 1;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> ScriptedLinePeer::lines() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

bool ScriptedLinePeer::waitForConnections(size_t count, Milliseconds timeout) {
    // Counts connections ever made, not those still open; over TLS one counts only after its
    // handshake.
    return waitUntil(timeout, [&] { return connections >= count; });
}

bool ScriptedLinePeer::waitForDisconnects(size_t count, Milliseconds timeout) {
    return waitUntil(timeout, [&] { return disconnects >= count; });
}

void ScriptedLinePeer::accept() {
    auto connection = std::make_shared<Connection>(io, tls ? &*tls : nullptr);
    acceptor.async_accept(connection->socket(), [this, connection](const boost::system::error_code& error) {
        if (error)
            return;
        startSession(connection, true);
        // Accepts again without waiting for the handshake or the end of the session just started.
        accept();
    });
}

void ScriptedLinePeer::connect(const std::string& toPort) {
    auto connection = std::make_shared<Connection>(io, tls ? &*tls : nullptr);
    const tcp::endpoint to(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(toPort)));
    connection->socket().async_connect(to, [this, connection](const boost::system::error_code& error) {
        if (error) {
            std::lock_guard<std::mutex> guard(lock);
            // Recorded as a mismatch so that waitForScript returns at once instead of timing out.
            mismatch = "could not connect: " + error.message();
            changed.notify_all();
            return;
        }
        startSession(connection, false);
    });
}

void ScriptedLinePeer::startSession(const ConnectionPtr& connection, bool asServer) {
    if (!connection->secure) {
        becomeCurrent(connection);
        return;
    }
    const auto role = asServer ? ssl::stream_base::server : ssl::stream_base::client;
    connection->secure->async_handshake(role, [this, connection](const boost::system::error_code& error) {
        // A connection whose handshake fails is counted neither as made nor as ended, and the
        // script goes on waiting.
        if (error)
            close(connection);
        else
            becomeCurrent(connection);
    });
}

void ScriptedLinePeer::becomeCurrent(const ConnectionPtr& connection) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Replaces an older connection without closing it; lines from the older one are still
        // received.
        current = connection;
        ++connections;
        changed.notify_all();
    }
    // Outside the block above, because advance() takes the same non-recursive lock.
    readLine(connection);
    advance();
}

void ScriptedLinePeer::readLine(const ConnectionPtr& connection) {
    connection->withStream([&](auto& stream) {
        boost::asio::async_read_until(
            stream, connection->input, separator,
            [this, connection](const boost::system::error_code& error, size_t length) {
                // Also reached at the end of the stream and when close() cancels the read; a last
                // line without its separator is dropped.
                if (error) {
                    ended(connection);
                    return;
                }
                const auto begin = boost::asio::buffers_begin(connection->input.data());
                // The length includes the separator: for "abc" and a separator it is 4, and the
                // line is the first 3 characters. Bytes after it stay in input for the next read.
                std::string line(begin, begin + static_cast<std::ptrdiff_t>(length - 1));
                connection->input.consume(length);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    received.push_back(std::move(line));
                    changed.notify_all();
                }
                advance();
                {
                    std::lock_guard<std::mutex> guard(lock);
                    // Checked only after the line was recorded and the script moved on. No new
                    // read is started, so the connection is kept here for resumeReading.
                    if (readingPaused) {
                        heldReader = connection;
                        return;
                    }
                }
                readLine(connection);
            });
    });
}

void ScriptedLinePeer::pauseReading() {
    std::lock_guard<std::mutex> guard(lock);
    readingPaused = true;
}

void ScriptedLinePeer::resumeReading() {
    // Posted because reads may only be started on the peer's thread. If no reader has stopped at
    // the pause yet, held is empty and the running read chain simply continues.
    boost::asio::post(io, [this] {
        ConnectionPtr held;
        {
            std::lock_guard<std::mutex> guard(lock);
            readingPaused = false;
            held = std::move(heldReader);
        }
        if (held)
            readLine(held);
    });
}

void ScriptedLinePeer::ended(const ConnectionPtr& connection) {
    close(connection);
    std::lock_guard<std::mutex> guard(lock);
    // Keeps the count at one per connection.
    if (connection->over)
        return;
    connection->over = true;
    ++disconnects;
    // An older connection that ends must not clear the newer one the script talks to.
    if (current == connection)
        current.reset();
    changed.notify_all();
}

void ScriptedLinePeer::advance() {
    std::lock_guard<std::mutex> guard(lock);
    // One event can run several steps: with expect, send, expect queued, the first line runs two
    // and stops at the third. nextStep stays on a step that waits or fails.
    while (mismatch.empty() && nextStep < steps.size() && runStep(steps[nextStep]))
        ++nextStep;
    changed.notify_all();
}

bool ScriptedLinePeer::runStep(Step& step) {
    switch (step.kind) {
    case Step::EXPECT:
    case Step::SKIP:
        while (scriptPosition < received.size()) {
            // The line counts as taken whether or not it passes, so a skip that has to wait does
            // not test it again.
            const std::string& line = received[scriptPosition++];
            if (step.test(line))
                return true;
            if (step.kind == Step::EXPECT) {
                mismatch = "step " + std::to_string(nextStep + 1) + ": " + step.describe() + ", got \"" + line + "\"";
                return false;
            }
        }
        return false;
    case Step::SEND:
        if (!current)
            return false;
        // Only queues or starts an asynchronous write. Its completion handler is not called from
        // inside this call, so holding the lock here does not block the thread.
        write(current, step.text);
        return true;
    case Step::REPLY:
        if (!current)
            return false;
        // Searches backwards through lines the script has already taken. With "GET 1", "INF", "GET
        // 2" received and two of them taken, the prefix "GET" picks "GET 1".
        for (size_t position = scriptPosition; position > 0; --position) {
            if (startsWith(received[position - 1], step.text)) {
                write(current, step.makeLine(received[position - 1]) + separator);
                return true;
            }
        }
        // Waiting could not help, since only earlier expect and skip steps take lines; the script
        // fails at once.
        mismatch = "step " + std::to_string(nextStep + 1) + ": no line taken to " + step.describe();
        return false;
    case Step::DISCONNECT:
        if (!current)
            return false;
        // With a write under way, flush() closes the socket after the last byte; otherwise it is
        // closed now. Clearing current at once makes later sends wait for another connection.
        current->closeWhenFlushed = true;
        if (!current->writing)
            close(current);
        current.reset();
        return true;
    }
    return false;
}

// Keeps one write under way per connection, since overlapping writes on a stream could mix their
// bytes.
void ScriptedLinePeer::write(const ConnectionPtr& connection, std::string bytes) {
    connection->outgoing += bytes;
    if (!connection->writing)
        flush(connection);
}

void ScriptedLinePeer::flush(const ConnectionPtr& connection) {
    if (connection->outgoing.empty()) {
        if (connection->closeWhenFlushed)
            close(connection);
        return;
    }
    // Takes all that has gathered: two lines queued during a write go out together in the next
    // one.
    connection->inFlight = std::exchange(connection->outgoing, {});
    connection->writing = true;
    connection->withStream([&](auto& stream) {
        boost::asio::async_write(stream, boost::asio::buffer(connection->inFlight),
                                 [this, connection](const boost::system::error_code& error, size_t) {
                                     // Cleared first, so that if the queue is empty the next
                                     // write() starts a new flush.
                                     connection->writing = false;
                                     if (error)
                                         close(connection);
                                     else
                                         flush(connection);
                                 });
    });
}

// Errors are ignored, so closing twice does no harm. Closing cancels a pending read, whose handler
// then counts the disconnect through ended(). Over TLS the socket is closed directly, without a
// TLS closing message.
void ScriptedLinePeer::close(const ConnectionPtr& connection) {
    boost::system::error_code ignored;
    connection->socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket().close(ignored);
}

} // namespace vesk::test
