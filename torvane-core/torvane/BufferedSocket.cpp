#include "BufferedSocket.h"

#include "ConnectivityManager.h"
#include "ResourceManager.h"
#include "SSLSocket.h"
#include "SettingsManager.h"
#include "Streams.h"
#include "ThrottleManager.h"
#include "TimerManager.h"
#include "ZUtils.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace vesk {

namespace {

constexpr uint64_t pollStep = 250;
constexpr uint64_t connectTimeout = 30000;
constexpr uint64_t natRetryDelay = 1000;
constexpr size_t inflateStep = 1024;
// The kernel copies a file send out of two buffers in turn; at this size they stay in the
// processor's cache, which a buffer of the socket's own send size (megabytes once autotuned) does not,
// and many uploads at once stay small.
constexpr size_t fileBufferSize = 64 * 1024;
// Bytes handed to one sendfile call; the socket's free room bounds what it takes.
constexpr size_t directChunkSize = 1024 * 1024;

const ConnectivityManager& connectivity() {
    return *ConnectivityManager::getInstance();
}

} // namespace

BufferedSocket::BufferedSocket(char separator, bool v4Only)
    : separator(separator), wakeup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), v4Only(v4Only) {
    ++liveCount;
}

BufferedSocket::~BufferedSocket() {
    --liveCount;
}

// ---- Set-up ----

std::unique_ptr<Socket> BufferedSocket::createSocket(bool secure, bool serverRole, bool allowUntrusted,
                                                     const std::string& expectedKeyprint) {
    if (!secure)
        return std::make_unique<Socket>(Socket::TCP);
    const int context = serverRole ? CryptoManager::CONTEXT_SERVER : CryptoManager::CONTEXT_CLIENT;
    return std::make_unique<SSLSocket>(context, allowUntrusted, expectedKeyprint);
}

void BufferedSocket::adoptSocket(std::unique_ptr<Socket> adopted) {
    adopted->setV4Only(v4Only);
    socket = std::move(adopted);
}

void BufferedSocket::connect(const AddressInfo& address, const std::string& port, bool secure, bool allowUntrusted,
                             bool proxy, const std::string& expectedKeyprint) {
    connect(address, port, {}, NatNone, secure, allowUntrusted, proxy, expectedKeyprint);
}

void BufferedSocket::connect(const AddressInfo& address, const std::string& port, const std::string& localPort,
                             NatRoles natRole, bool secure, bool allowUntrusted, bool proxy,
                             const std::string& expectedKeyprint) {
    const bool throughSocks = proxy && connectivity().getInt(SettingsManager::OutgoingConnections) == 1;
    startConnect(createSocket(secure, natRole == NatServer, allowUntrusted, expectedKeyprint),
                 std::make_unique<ConnectInfo>(address, port, localPort, natRole, throughSocks));
}

void BufferedSocket::connect(std::unique_ptr<Socket> prepared, const AddressInfo& address, const std::string& port) {
    startConnect(std::move(prepared), std::make_unique<ConnectInfo>(address, port, std::string(), NatNone, false));
}

void BufferedSocket::startConnect(std::unique_ptr<Socket> created, std::unique_ptr<ConnectInfo> info) {
    created->setBindAddress4(connectivity().getStr(SettingsManager::BindAddress));
    created->setBindAddress6(connectivity().getStr(SettingsManager::BindAddress6));
    adoptSocket(std::move(created));
    startThread();

    Lock l(queueLock);
    queueTask(Connect, std::move(info));
}

void BufferedSocket::accept(const Socket& listeningSocket, bool secure, bool allowUntrusted,
                            const AcceptFilter& filter) {
    auto accepted = createSocket(secure, true, allowUntrusted, {});
    accepted->accept(listeningSocket);
    if (!filter(accepted->getRemoteIp())) {
        accepted->disconnect();
        throw SocketException("Connect limit exceeded");
    }

    adoptSocket(std::move(accepted));
    applyBufferSizes();
    startThread();
    Lock l(queueLock);
    queueTask(Accepted);
}

void BufferedSocket::applyBufferSizes() {
    const auto& settings = *SettingsManager::getInstance();
    const int inBuffer = settings.getInt(SettingsManager::SocketInBuffer);
    const int outBuffer = settings.getInt(SettingsManager::SocketOutBuffer);
    if (inBuffer > 0)
        socket->setOptionInt(SO_RCVBUF, inBuffer);
    if (outBuffer > 0)
        socket->setOptionInt(SO_SNDBUF, outBuffer);
}

void BufferedSocket::sizeReadBuffer() {
    readBufferSize = static_cast<size_t>(std::max(1, socket->getOptionInt(SO_RCVBUF)));
    readBuffer.reset(new uint8_t[readBufferSize]);
}

// ---- Queueing, from any thread ----

void BufferedSocket::queueTask(Tasks task, std::unique_ptr<TaskData> data) {
    tasks.emplace_back(task, std::move(data));
    taskSemaphore.signal();
    wakeThread();
}

// After the semaphore: a thread that drains the descriptor then finds the task.
void BufferedSocket::wakeThread() noexcept {
    if (!wakeup.valid())
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeup.get(), &one, sizeof(one));
}

Socket::WaitResult BufferedSocket::waitForSocket(bool checkRead, bool checkWrite) {
    const auto result = socket->waitOrWake(pollStep, checkRead, checkWrite, wakeup.get());
    if (result.woken) {
        uint64_t signals;
        [[maybe_unused]] const auto taken = ::read(wakeup.get(), &signals, sizeof(signals));
    }
    return result;
}

void BufferedSocket::queueWrite(const char* bytes, size_t length) {
    if (!socket)
        return;
    Lock l(queueLock);
    if (writeBuffer.empty())
        queueTask(SendData);
    writeBuffer.insert(writeBuffer.end(), bytes, bytes + length);
}

size_t BufferedSocket::getQueuedBytes() const {
    Lock l(queueLock);
    return writeBuffer.size();
}

void BufferedSocket::queueFile(InputStream* stream) {
    Lock l(queueLock);
    queueTask(SendFile, std::make_unique<SendFileInfo>(stream));
}

void BufferedSocket::queueCall(std::function<void()> function) {
    Lock l(queueLock);
    queueTask(Call, std::make_unique<CallData>(std::move(function)));
}

void BufferedSocket::disconnect(bool graceless) {
    Lock l(queueLock);
    if (graceless)
        disconnecting = true;
    queueTask(Disconnect);
}

void BufferedSocket::shutdown(std::function<void()> finalAction) {
    // A socket whose connection was refused before it started still needs a thread to end it. It
    // starts before the task is queued: from then on the thread may delete the object at any moment.
    if (!threadStarted) {
        try {
            startThread();
        } catch (const ThreadException&) {
            // Without a thread nothing else runs on the object, so it ends here, on the owner's thread.
            if (finalAction)
                finalAction();
            delete this;
            return;
        }
    }
    Lock l(queueLock);
    disconnecting = true;
    queueTask(Shutdown, finalAction ? std::make_unique<CallData>(std::move(finalAction)) : nullptr);
}

void BufferedSocket::startThread() {
    start();
    threadStarted = true;
}

// ---- The thread ----

int BufferedSocket::run() {
    for (;;) {
        try {
            while (nextTask()) {
                // A wait inside the last task (a send) may have taken the wake-up of the next one.
                if (state != Running || hasQueuedTask())
                    continue;
                if (waitForSocket(true, false).readable)
                    processIncoming();
                else
                    checkNoDataTimeout();
                checkDeadline();
            }
            break;
        } catch (const Exception& e) {
            fail(e.getError());
        } catch (const std::exception& e) {
            // A failure outside the core's family must not end the process from this thread.
            fail(e.what());
        }
    }
    delete this;
    return 0;
}

bool BufferedSocket::hasQueuedTask() const {
    Lock l(queueLock);
    return !tasks.empty();
}

bool BufferedSocket::nextTask() {
    if (state == Running) {
        if (!taskSemaphore.wait(0))
            return true;
    } else {
        taskSemaphore.wait();
    }

    std::pair<Tasks, std::unique_ptr<TaskData>> task;
    {
        Lock l(queueLock);
        task = std::move(tasks.front());
        tasks.pop_front();
    }

    switch (task.first) {
    case Shutdown:
        if (auto* call = static_cast<CallData*>(task.second.get()))
            call->function();
        return false;
    case Call:
        static_cast<CallData&>(*task.second).function();
        return true;
    default:
        break;
    }

    if (state == Starting) {
        if (task.first == Connect)
            runConnect(static_cast<const ConnectInfo&>(*task.second));
        else if (task.first == Accepted)
            runAccept();
    } else if (state == Running) {
        if (task.first == SendData)
            sendQueuedData();
        else if (task.first == SendFile)
            sendFile(*static_cast<SendFileInfo&>(*task.second).stream);
        else if (task.first == Disconnect)
            fail(ResourceManager::getString(ResourceManager::Disconnected));
    }
    return true;
}

void BufferedSocket::runConnect(const ConnectInfo& info) {
    fire(BufferedSocketListener::Connecting());
    const uint64_t endTime = TimerManager::getTick() + connectTimeout;
    state = Running;

    while (TimerManager::getTick() < endTime) {
        // A connection given up on between NAT attempts has nothing left to try for.
        if (disconnecting)
            return;
        try {
            if (info.proxy)
                socket->socksConnect(info.address, info.port, connectTimeout);
            else
                socket->connect(info.address, info.port, info.localPort);
            applyBufferSizes();

            while (!socket->waitForConnect(pollStep)) {
                if (TimerManager::getTick() > endTime)
                    throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
                if (disconnecting)
                    return;
            }
            sizeReadBuffer();
            lastReceived = TimerManager::getTick();
            fire(BufferedSocketListener::Connected());
            return;
        } catch (const SSLSocketException&) {
            throw;
        } catch (const SocketException&) {
            // Both sides of a NAT traversal connect at once; the first attempts may well be refused.
            if (info.natRole == NatNone || TimerManager::getTick() > endTime)
                throw;
            Thread::sleep(natRetryDelay);
        }
    }
    throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
}

void BufferedSocket::runAccept() {
    state = Running;
    sizeReadBuffer();
    const uint64_t startTime = TimerManager::getTick();
    while (!socket->waitForAccept(pollStep)) {
        if (disconnecting)
            return;
        if (TimerManager::getTick() - startTime > connectTimeout)
            throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
    }
    lastReceived = TimerManager::getTick();
}

void BufferedSocket::fail(const std::string& error) {
    if (state != Failed) {
        state = Failed;
        fire(BufferedSocketListener::Failed(), error);
    }
    if (socket)
        socket->disconnect();
}

// ---- Reading ----

void BufferedSocket::checkNoDataTimeout() const {
    if (noDataTimeout != 0 && TimerManager::getTick() - lastReceived >= noDataTimeout)
        throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
}

void BufferedSocket::checkDeadline() const {
    if (deadline != 0 && TimerManager::getTick() >= deadline)
        throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
}

void BufferedSocket::processIncoming() {
    if (state != Running)
        return;

    uint8_t* buffer = readBuffer.get();
    size_t length = readBufferSize;
    if (mode == Data)
        takeDataArea(buffer, length);
    const int result = mode == Data && throttled
                           ? ThrottleManager::getInstance()->throttledRead(*socket, buffer, length)
                           : socket->read(buffer, length);
    if (result == -1)
        return;
    if (result == 0)
        throw SocketException(ResourceManager::getString(ResourceManager::ConnectionClosed));
    lastReceived = TimerManager::getTick();

    const auto total = static_cast<size_t>(result);
    size_t left = total;
    while (left > 0) {
        switch (mode) {
        case ZPipe:
            left = inflateLines(buffer, total, left);
            break;
        case Line:
            left = cutLines(buffer, total, left);
            break;
        case Data:
            left = deliverData(buffer, total, left);
            break;
        }
    }

    if (mode == Line)
        checkLineLength(line.size(), commandLimit());
}

void BufferedSocket::takeDataArea(uint8_t*& buffer, size_t& length) {
    uint8_t* area = nullptr;
    // Only the data's own bytes may land there, never a line after them.
    size_t wanted = dataBytes == -1 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(dataBytes);
    fire(BufferedSocketListener::DataArea(), area, wanted);
    if (area && wanted > 0) {
        buffer = area;
        length = wanted;
    }
}

size_t BufferedSocket::commandLimit() {
    return static_cast<size_t>(std::max(0, SettingsManager::getInstance()->getInt(SettingsManager::MaxCommandLength)));
}

// Finished lines are held to the limit too: a line is refused alike whether its separator came in
// the read that ends it or never came.
void BufferedSocket::checkLineLength(size_t length, size_t limit) {
    if (length > limit)
        throw SocketException(ResourceManager::getString(ResourceManager::CommandTooLong));
}

void BufferedSocket::deliverLines(std::string& working) {
    const size_t limit = commandLimit();
    size_t start = 0;
    for (size_t end;
         mode == ZPipe && (end = working.find(separator, std::max(start, lineSearched))) != std::string::npos;
         start = end + 1) {
        checkLineLength(end - start, limit);
        if (end > start)
            fire(BufferedSocketListener::Line(), working.substr(start, end - start));
    }
    working.erase(0, start);
    // A handler that left the zlib mode leaves lines behind for the next mode.
    lineSearched = mode == ZPipe ? working.size() : 0;
}

// Inflates in small steps and cuts each step's lines at once, so that the unfinished line is all
// that grows, and it is held to the command length limit: a compressed stream of repetitive bytes
// cannot make memory grow without bound.
size_t BufferedSocket::inflateLines(const uint8_t* input, size_t total, size_t left) {
    uint8_t output[inflateStep];
    for (;;) {
        // A read of a few kilobytes may inflate to millions of lines: once the owner has let go,
        // the rest is dropped, so that the queued disconnect or shut-down is not held up behind it.
        if (disconnecting)
            return 0;
        size_t consumed = left;
        size_t produced = sizeof(output);
        const bool more = (*inflater)(input + (total - left), consumed, output, produced);
        left -= consumed;
        line.append(reinterpret_cast<const char*>(output), produced);
        deliverLines(line);
        // A handler that left the zlib mode takes the rest of the input in its own mode.
        if (mode != ZPipe)
            return left;
        checkLineLength(line.size(), commandLimit());

        if (!more) {
            setReadMode(Line, rollback);
            return left;
        }
        // A full output area may leave output inside the inflater even when all input is taken.
        if (left == 0 && produced < sizeof(output))
            return 0;
    }
}

size_t BufferedSocket::cutLines(const uint8_t* input, size_t total, size_t left) {
    if (separator == 0)
        separator = input[0] == '$' ? '|' : '\n';

    std::string working = std::move(line);
    working.append(reinterpret_cast<const char*>(input) + (total - left), left);

    const size_t limit = commandLimit();
    size_t start = 0;
    for (size_t end; (end = working.find(separator, std::max(start, lineSearched))) != std::string::npos;) {
        checkLineLength(end - start, limit);
        if (end > start || emptyLinesDelivered)
            fire(BufferedSocketListener::Line(), working.substr(start, end - start));
        start = end + 1;
        left = std::min(left, working.size() - start);
        if (mode != Line) {
            // The rest of the buffer belongs to the new mode.
            line.clear();
            lineSearched = 0;
            return left;
        }
    }
    // One unfinished line is kept in place, so that a long line arriving in small reads is neither
    // copied nor searched again with each read; the tail after a finished line is copied out, so
    // that a large read's buffer is not kept for it.
    if (start == 0)
        line = std::move(working);
    else
        line = working.substr(start);
    lineSearched = line.size();
    return 0;
}

size_t BufferedSocket::deliverData(const uint8_t* input, size_t total, size_t left) {
    while (left > 0) {
        const uint8_t* position = input + (total - left);
        if (dataBytes == -1) {
            fire(BufferedSocketListener::Data(), position, left);
            // A handler that went back to line mode hands the last bytes of the block back.
            const size_t handedBack = std::min(rollback, left);
            rollback = 0;
            return handedBack;
        }

        const auto count = static_cast<size_t>(std::min<int64_t>(dataBytes, static_cast<int64_t>(left)));
        fire(BufferedSocketListener::Data(), position, count);
        left -= count;
        dataBytes -= static_cast<int64_t>(count);
        if (dataBytes == 0) {
            mode = Line;
            fire(BufferedSocketListener::ModeChange());
            return left;
        }
    }
    return 0;
}

void BufferedSocket::setReadMode(Modes newMode, size_t newRollback) {
    if (mode == newMode)
        return;
    if (mode == ZPipe)
        inflater.reset();
    if (newMode == Line)
        rollback = newRollback;
    else if (newMode == ZPipe)
        inflater = std::make_unique<UnZFilter>();
    mode = newMode;
}

void BufferedSocket::setDataMode(int64_t bytes) {
    mode = Data;
    dataBytes = bytes;
}

// ---- Writing ----

void BufferedSocket::sendQueuedData() {
    {
        Lock l(queueLock);
        if (writeBuffer.empty())
            return;
        writeBuffer.swap(sendBuffer);
    }

    size_t written = 0;
    while (written < sendBuffer.size()) {
        if (disconnecting) {
            sendBuffer.clear();
            return;
        }
        const auto ready = waitForSocket(true, true);
        if (ready.readable)
            processIncoming();
        if (ready.writable) {
            const int result = socket->write(sendBuffer.data() + written, sendBuffer.size() - written);
            if (result > 0)
                written += static_cast<size_t>(result);
        }
    }
    sendBuffer.clear();
}

// Reads the stream into the buffer from the position up to the limit; false at the end of the data.
bool BufferedSocket::readFileAhead(InputStream& stream, uint8_t* buffer, size_t& position, size_t limit) {
    size_t taken = limit - position;
    const size_t placed = stream.read(buffer + position, taken);
    if (taken > 0)
        fire(BufferedSocketListener::BytesSent(), taken, size_t(0));
    position += placed;
    return placed > 0;
}

// Serves input while the socket has no room; false when a disconnect came first.
bool BufferedSocket::waitUntilWritable() {
    for (;;) {
        if (disconnecting)
            return false;
        const auto ready = waitForSocket(true, true);
        if (ready.readable)
            processIncoming();
        if (ready.writable)
            return true;
    }
}

void BufferedSocket::sendFile(InputStream& stream) {
    if (state != Running || disconnecting)
        return;
    // TLS has to see every byte; a plain socket sends whatever the chain hands out of an open file
    // straight from the page cache, and copies the rest (what a filter makes of it).
    sendFileCopied(stream, !socket->isTls());
}

BufferedSocket::DirectSend BufferedSocket::sendFileDirectly(InputStream& stream) {
    for (;;) {
        if (disconnecting)
            return DirectSend::Stopped;
        size_t length = directChunkSize;
        const int descriptor = stream.directDescriptor(length);
        if (descriptor == -1)
            return DirectSend::Copied;
        if (length == 0)
            return DirectSend::Ended;
        const int result = throttled
                               ? ThrottleManager::getInstance()->throttledWriteFromFile(*socket, descriptor, length)
                               : socket->writeFromFile(descriptor, length);
        if (result > 0) {
            const auto sent = static_cast<size_t>(result);
            stream.directSent(sent);
            fire(BufferedSocketListener::BytesSent(), sent, sent);
        } else if (result == 0) {
            return DirectSend::Copied; // the file is shorter than the chain expected: its reads tell
        } else if (!waitUntilWritable()) {
            return DirectSend::Stopped;
        }
    }
}

void BufferedSocket::sendFileCopied(InputStream& stream, bool direct) {
    const auto sendBufferSize = static_cast<size_t>(std::max(1, socket->getOptionInt(SO_SNDBUF)));
    const size_t bufferSize = fileBufferSize;
    const size_t writeChunk = std::max<size_t>(1, std::min(sendBufferSize / 2, bufferSize));

    std::unique_ptr<uint8_t[]> readAhead;
    std::unique_ptr<uint8_t[]> writing;
    size_t readPosition = 0;
    bool atEnd = false;

    while (!disconnecting) {
        if (direct && readPosition == 0) {
            const DirectSend sent = sendFileDirectly(stream);
            if (sent == DirectSend::Ended)
                fire(BufferedSocketListener::TransmitDone());
            if (sent != DirectSend::Copied)
                return;
        }
        // Made only once there is something to copy, and left uninitialised: a small file touches
        // only the bytes it fills, not 128 KiB of zeros.
        if (!readAhead) {
            readAhead.reset(new uint8_t[bufferSize]);
            writing.reset(new uint8_t[bufferSize]);
        }
        if (!atEnd && readPosition < bufferSize)
            atEnd = !readFileAhead(stream, readAhead.get(), readPosition, bufferSize);
        if (atEnd && readPosition == 0) {
            fire(BufferedSocketListener::TransmitDone());
            return;
        }

        readAhead.swap(writing);
        const size_t writeSize = readPosition;
        readPosition = 0;

        size_t written = 0;
        size_t lastAttempt = 0;
        bool blocked = false;
        while (written < writeSize) {
            if (disconnecting)
                return;
            int result;
            if (blocked) {
                // A TLS write that would block must be repeated with the same bytes.
                result = socket->write(writing.get() + written, lastAttempt);
            } else {
                lastAttempt = std::min(writeChunk, writeSize - written);
                const uint8_t* next = writing.get() + written;
                result = throttled ? ThrottleManager::getInstance()->throttledWrite(*socket, next, lastAttempt)
                                   : socket->write(next, lastAttempt);
            }
            blocked = result == -1;

            if (result > 0) {
                written += static_cast<size_t>(result);
                fire(BufferedSocketListener::BytesSent(), size_t(0), static_cast<size_t>(result));
            } else if (result == -1) {
                if (!atEnd && readPosition < bufferSize) {
                    atEnd = !readFileAhead(stream, readAhead.get(), readPosition,
                                           std::min(bufferSize, readPosition + bufferSize / 2));
                } else if (!waitUntilWritable()) {
                    return;
                }
            }
        }
    }
}

} // namespace vesk
