/*
 * Relays NMDC lines, each ended by '|', between the sockets that connect, all on the one thread
 * that runs the io_context. Each connection is accepted, greeted with $Lock and then read line by
 * line: readLine cuts a line off and hands it to handle, which queues answers or copies through
 * write and flush. Each completion handler starts the next operation itself, and a failed read or
 * write ends in leave. The sessions belong to that thread and need no lock; only the received
 * lines and the announced nicks are shared with callers, under the mutex.
 */
#include "support/RelayNmdcHub.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace vesk::test {

using boost::asio::ip::tcp;

namespace {

// A text shorter than the prefix gives false, as compare clamps the length instead of throwing.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The word after the command: the nick a $ConnectToMe, a $ValidateNick or a $MyINFO $ALL names.
std::string wordAfter(const std::string& line, const std::string& prefix) {
    // For "$MyINFO $ALL bob desc" the prefix is 13 long and the next blank is at 16, which gives
    // "bob"; without a further blank the rest of the line is the word.
    const auto end = line.find(' ', prefix.size());
    return line.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

} // namespace

struct RelayNmdcHub::Session {
    explicit Session(boost::asio::io_context& io) : socket(io) {}

    tcp::socket socket;
    boost::asio::streambuf input;
    std::string nick;
    std::string myInfo;
    // Lines wait here while a write is running. The bytes of inFlight must stay untouched until
    // that write completes, since async_write only points at them.
    std::string outgoing;
    std::string inFlight;
    // Set once by leave; handlers still pending keep the session alive and must find it ended.
    bool over = false;
};

RelayNmdcHub::RelayNmdcHub() : keepRunning(io.get_executor()), acceptor(io) {
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Port 0 let the system choose, so the real number has to be read back after binding.
    port = std::to_string(acceptor.local_endpoint().port());
    accept();
    // Started last, once the first accept is pending, so that nothing above needs a lock.
    runner = std::thread([this] { io.run(); });
}

RelayNmdcHub::~RelayNmdcHub() {
    // Posted, as the acceptor and the sessions may only be touched on the hub's thread. Closing
    // them makes the pending operations finish with an error, and without the work guard run()
    // then returns, which is what join waits for.
    boost::asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& session : sessions)
            session->socket.close(ignored);
        sessions.clear();
        keepRunning.reset();
    });
    runner.join();
}

std::string RelayNmdcHub::url() const {
    return "dchub://127.0.0.1:" + port;
}

bool RelayNmdcHub::waitForUser(const std::string& nick, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    // The condition is tested before waiting, so a nick announced earlier succeeds at once. Nicks
    // are never taken out again, so one that has left still counts.
    return changed.wait_for(guard, timeout, [&] { return announced.count(nick) > 0; });
}

std::string RelayNmdcHub::transcript() const {
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const auto& line : received)
        text += line + "\n";
    return text;
}

void RelayNmdcHub::accept() {
    // The socket must exist before the accept that fills it; the handler's copy of the pointer
    // keeps it alive until then. An error, such as the closed acceptor, ends the chain of accepts.
    auto session = std::make_shared<Session>(io);
    acceptor.async_accept(session->socket, [this, session](const boost::system::error_code& error) {
        if (error)
            return;
        sessions.push_back(session);
        write(session, "$Lock EXTENDEDPROTOCOL_relay_hub Pk=RelayHub");
        readLine(session);
        accept();
    });
}

void RelayNmdcHub::readLine(const SessionPtr& session) {
    boost::asio::async_read_until(
        session->socket, session->input, '|', [this, session](const boost::system::error_code& error, size_t length) {
            if (error) {
                leave(session);
                return;
            }
            const auto data = session->input.data();
            // The length includes the '|', and the buffer may already hold more than one line: of
            // "$A|$B|" the first 3 bytes give "$A", and consuming just those leaves "$B|" for the
            // next read.
            std::string line(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + length - 1);
            session->input.consume(length);
            {
                std::lock_guard<std::mutex> guard(lock);
                // Recorded before handling, so the $ValidateNick line itself still stands under
                // "?".
                received.push_back((session->nick.empty() ? "?" : session->nick) + ": " + line);
            }
            handle(session, line);
            readLine(session);
        });
}

void RelayNmdcHub::handle(const SessionPtr& session, const std::string& line) {
    if (startsWith(line, "$ValidateNick ")) {
        session->nick = line.substr(14);
        write(session, "$HubName Relay hub");
        write(session, "$Hello " + session->nick);
    } else if (line == "$GetNickList") {
        for (const auto& other : sessions)
            if (other != session && !other->myInfo.empty())
                write(session, other->myInfo);
    } else if (startsWith(line, "$MyINFO $ALL ") && wordAfter(line, "$MyINFO $ALL ") == session->nick) {
        // A non-empty myInfo also marks the user as known to the others: $GetNickList lists it and
        // leave announces its $Quit.
        session->myInfo = line;
        for (const auto& other : sessions)
            write(other, line);
        // Only after the line is queued for everyone, so a caller woken by waitForUser can rely on
        // that.
        std::lock_guard<std::mutex> guard(lock);
        announced.insert(session->nick);
        changed.notify_all();
    } else if (startsWith(line, "$Search ")) {
        for (const auto& other : sessions)
            if (other != session)
                write(other, line);
    } else if (startsWith(line, "$ConnectToMe ")) {
        sendTo(wordAfter(line, "$ConnectToMe "), line);
    } else if (startsWith(line, "$RevConnectToMe ")) {
        // The nick wanted comes last here: "$RevConnectToMe alice bob" goes to bob.
        const auto target = line.rfind(' ');
        sendTo(line.substr(target + 1), line);
    }
}

void RelayNmdcHub::sendTo(const std::string& nick, const std::string& line) {
    // An unknown nick drops the line; of two sessions with the same nick the first gets it.
    const auto target = std::find_if(sessions.begin(), sessions.end(),
                                     [&](const SessionPtr& session) { return session->nick == nick; });
    if (target != sessions.end())
        write(*target, line);
}

void RelayNmdcHub::write(const SessionPtr& session, const std::string& line) {
    if (session->over)
        return;
    session->outgoing += line + "|";
    // One write at a time per socket, or the bytes of two lines could mix. async_write never calls
    // its handler from inside the call, so leave cannot change the sessions while a caller loops
    // over them.
    if (session->inFlight.empty())
        flush(session);
}

void RelayNmdcHub::flush(const SessionPtr& session) {
    // inFlight is empty here, so the swap empties outgoing too. Lines queued during a write go out
    // together as the next one.
    session->inFlight.swap(session->outgoing);
    boost::asio::async_write(session->socket, boost::asio::buffer(session->inFlight),
                             [this, session](const boost::system::error_code& error, size_t) {
                                 session->inFlight.clear();
                                 if (error)
                                     leave(session);
                                 else if (!session->outgoing.empty())
                                     flush(session);
                             });
}

void RelayNmdcHub::leave(const SessionPtr& session) {
    // The pending read and the pending write can both fail for the same socket; the second call
    // must not announce another $Quit.
    if (session->over)
        return;
    session->over = true;
    boost::system::error_code ignored;
    session->socket.close(ignored);
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
    if (!session->myInfo.empty())
        for (const auto& other : sessions)
            write(other, "$Quit " + session->nick);
}

} // namespace vesk::test
