/*
 * Computes the Adler-32 of a stretch of a file on the background workers and joins the parts into
 * one value. The constructor cuts the stretch into pieces and queues the first two; each piece
 * that ends queues the next, and wait blocks until the last has ended or one has failed. The
 * object and its queued jobs share one State, whose mutex guards the counters, the error and the
 * moment of release, so the jobs may outlive the object.
 */
#include "ParallelAdler32.h"

#include "BackgroundWorkers.h"
#include "Exception.h"
#include "Util.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

namespace {

constexpr int64_t PieceBytes = 8 * 1024 * 1024;
constexpr size_t ReadBytes = 256 * 1024;
constexpr size_t QueuedPieces = 2;

const std::string FILE_SHRANK = "The file became shorter while it was sent";

struct Piece {
    int64_t offset = 0;
    int64_t length = 0;
    uLong checksum = 0;
};

} // namespace

struct ParallelAdler32::State {
    State(int descriptor, std::vector<Piece> pieces) : descriptor(descriptor), pieces(std::move(pieces)) {}
    ~State() { release(); }

    // Once no piece reads: nothing of an abandoned checksum is needed any more.
    void release() {
        if (descriptor != -1)
            ::close(descriptor);
        descriptor = -1;
        std::vector<Piece>().swap(pieces);
    }

    // Read by a piece only while it counts as reading; closed once abandoned and none does.
    int descriptor;
    std::vector<Piece> pieces;
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable finishedOne;
    size_t queued = 0;
    size_t finished = 0;
    size_t reading = 0;
    std::string error;
};

namespace {

std::vector<Piece> cutIntoPieces(int64_t offset, int64_t length) {
    std::vector<Piece> pieces;
    // A stretch of 20 MiB gives pieces of 8, 8 and 4 MiB; a length of zero gives none, and wait
    // then returns adler32's start value, 1.
    for (int64_t done = 0; done < length; done += PieceBytes)
        pieces.push_back({offset + done, std::min(PieceBytes, length - done), 0});
    return pieces;
}

// The piece's checksum from the file; the error text when it could not be read whole.
std::string checksumPiece(int descriptor, Piece& piece, const std::atomic<bool>& abandoned) {
    thread_local std::vector<uint8_t> buffer(ReadBytes);
    uLong checksum = adler32(0, nullptr, 0);
    int64_t offset = piece.offset;
    int64_t left = piece.length;
    while (left > 0 && !abandoned.load(std::memory_order_relaxed)) {
        const auto wanted = static_cast<size_t>(std::min<int64_t>(left, ReadBytes));
        // pread takes its own offset and leaves the descriptor's position alone, so several pieces
        // can read through one descriptor at the same time.
        const ssize_t count = ::pread(descriptor, buffer.data(), wanted, offset);
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1)
            return Util::translateError(errno);
        if (count == 0)
            return FILE_SHRANK;
        checksum = adler32(checksum, buffer.data(), static_cast<uInt>(count));
        offset += count;
        left -= count;
    }
    // When the loop stopped because of abandoned, this is a partial value that no wait reads,
    // since only the destructor sets the flag.
    piece.checksum = checksum;
    return std::string();
}

} // namespace

ParallelAdler32::ParallelAdler32(int descriptor, int64_t offset, int64_t length) {
    const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own == -1)
        throw FileException(Util::translateError(errno));
    state = std::make_shared<State>(own, cutIntoPieces(offset, length));
    // queueNext needs the lock, and the first piece may already run on a worker while the second
    // is being queued.
    std::lock_guard<std::mutex> lock(state->mutex);
    for (size_t i = 0; i < QueuedPieces; ++i)
        queueNext(state);
}

// A piece still queued finds the checksum abandoned and does nothing; one reading stops after its
// current read, and the last of those lets the file go. Nothing waits here: uploads end under locks.
ParallelAdler32::~ParallelAdler32() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->abandoned = true;
    if (state->reading == 0)
        state->release();
}

uLong ParallelAdler32::wait() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->finishedOne.wait(lock, [this] { return state->finished == state->pieces.size() || !state->error.empty(); });
    if (!state->error.empty())
        throw FileException(state->error);
    // Pieces may end in any order but are joined in file order; adler32_combine needs the length
    // of the later part to adjust the sum of the earlier ones.
    uLong checksum = adler32(0, nullptr, 0);
    for (const auto& piece : state->pieces)
        checksum = adler32_combine(checksum, piece.checksum, static_cast<z_off_t>(piece.length));
    return checksum;
}

void ParallelAdler32::queueNext(const std::shared_ptr<State>& state) {
    if (state->queued == state->pieces.size() || state->abandoned)
        return;
    const size_t index = state->queued++;
    // The job holds its own reference to the state. post never runs it inside this call, so the
    // lock held here is not taken twice by one thread.
    boost::asio::post(backgroundWorkers(), [state, index] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->abandoned)
                return;
            ++state->reading;
        }
        // Runs without the lock so that pieces overlap; the raised reading count keeps the
        // destructor from closing the descriptor or emptying pieces meanwhile.
        auto error = checksumPiece(state->descriptor, state->pieces[index], state->abandoned);
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->reading == 0 && state->abandoned) {
            state->release();
            return;
        }
        if (state->error.empty())
            state->error = std::move(error);
        ++state->finished;
        queueNext(state);
        state->finishedOne.notify_all();
    });
}

} // namespace vesk
