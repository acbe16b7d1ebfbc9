#include "MerkleCheckOutputStream.h"

#include "BackgroundWorkers.h"
#include "Exception.h"
#include "ResourceManager.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

namespace vesk {

namespace {

// Pieces of a block are hashed apart and folded into its leaf; any power-of-two multiple of the
// base block folds to the same tree.
constexpr int64_t MAX_PIECE_BYTES = 1 << 20;
// Smaller blocks go to a checker several at a time, so that a hand-over costs little beside the hash.
// A job is also what goes down the chain at once: at the default write buffer size or above, the
// buffer below passes it straight on instead of copying it again.
constexpr size_t MIN_JOB_BYTES = 256 * 1024;
// Bytes of one segment being checked at once, at most (but always two jobs).
constexpr size_t MAX_CHECKING_BYTES = 4 * 1024 * 1024;

size_t jobSizeFor(int64_t pieceBytes) {
    const auto piece = static_cast<size_t>(std::max<int64_t>(pieceBytes, 1));
    return piece >= MIN_JOB_BYTES ? piece : MIN_JOB_BYTES / piece * piece;
}

TTHValue treeRoot(const uint8_t* data, size_t length, int64_t blockSize) {
    TigerTree tree(blockSize);
    tree.update(data, length);
    tree.finalize();
    return tree.getRoot();
}

} // namespace

// A hashed job's bytes, waiting for the jobs before it to have gone down.
struct PendingWrite {
    std::vector<uint8_t> buffer;
    size_t handed = 0;
};

// Shared by the stream and its jobs on the checkers; mutex guards everything but the constants.
struct MerkleCheckOutputStream::Checks {
    Checks(const TigerTree& expected, OutputStream* below, int64_t pieceBytes, size_t firstBlock)
        : real(expected), below(below), pieceBytes(pieceBytes), firstBlock(firstBlock) {}

    const TigerTree& real;
    // Written by one job at a time, in the order of the hand-overs.
    OutputStream* const below;
    const int64_t pieceBytes;
    const size_t firstBlock;

    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0;
    // Hashes of the pieces handed over, from the segment start, and which of them are done.
    std::vector<TTHValue> pieces;
    std::vector<bool> piecesDone;
    int64_t dispatchedBytes = 0;
    // The file's last block has been handed over, whole or not.
    bool complete = false;
    // Blocks from the segment start that compared equal.
    size_t verifiedBlocks = 0;
    bool failed = false;
    // Where the block that failed its comparison starts, from the segment start.
    int64_t failedBlockStart = 0;
    size_t handedJobs = 0;
    size_t nextToWrite = 0;
    std::map<size_t, PendingWrite> waitingToWrite;
    bool writing = false;
    // Bytes from the segment start that went down, up to the first write that failed.
    int64_t writtenBytes = 0;
    // Of those, the bytes the last successful flush below saw: a buffer below has let go of them.
    int64_t flushedBytes = 0;
    std::exception_ptr writeFailure;
    // Buffers of bufferBytes back from the checkers.
    std::vector<std::vector<uint8_t>> spare;

    int64_t blockSize() const { return real.getBlockSize(); }

    // Under mutex: compares, in order, every block whose pieces are all hashed.
    void compareReadyBlocks() {
        const size_t piecesPerBlock = static_cast<size_t>(std::max<int64_t>(blockSize() / pieceBytes, 1));
        while (!failed) {
            const int64_t begin = static_cast<int64_t>(verifiedBlocks) * blockSize();
            const int64_t end = std::min(begin + blockSize(), dispatchedBytes);
            if (begin >= dispatchedBytes || (end - begin < blockSize() && !complete))
                return;
            const size_t firstPiece = verifiedBlocks * piecesPerBlock;
            const size_t pieceCount = static_cast<size_t>((end - begin + pieceBytes - 1) / pieceBytes);
            for (size_t i = firstPiece; i < firstPiece + pieceCount; ++i) {
                if (!piecesDone[i])
                    return;
            }
            if (!(leafOf(firstPiece, pieceCount, end - begin) == real.getLeaves()[firstBlock + verifiedBlocks])) {
                failed = true;
                failedBlockStart = begin;
                return;
            }
            ++verifiedBlocks;
        }
    }

    TTHValue leafOf(size_t firstPiece, size_t pieceCount, int64_t bytes) const {
        if (pieceCount == 1)
            return pieces[firstPiece];
        TigerTree block(bytes, pieceBytes, pieces[firstPiece]);
        block.getLeaves().assign(pieces.begin() + static_cast<std::ptrdiff_t>(firstPiece),
                                 pieces.begin() + static_cast<std::ptrdiff_t>(firstPiece + pieceCount));
        block.calcRoot();
        return block.getRoot();
    }

    bool anyFailure() const { return failed || writeFailure; }

    // Under mutex: how much of the job may go down. A wrong block, and anything after it, stays
    // out of the file: in a range another download has completed meanwhile (an overlapped
    // segment), it would overwrite good bytes.
    size_t writableEnd(const PendingWrite& job) const {
        if (!failed)
            return job.handed;
        const int64_t beforeFailure = failedBlockStart - writtenBytes;
        return static_cast<size_t>(std::clamp<int64_t>(beforeFailure, 0, static_cast<int64_t>(job.handed)));
    }

    // Under mutex, once nothing is running.
    void throwFailure() const {
        if (failed)
            inconsistent();
        std::rethrow_exception(writeFailure);
    }

    void finish(size_t firstPiece, const std::vector<TTHValue>& hashes, size_t sequence, PendingWrite&& job) {
        std::unique_lock<std::mutex> l(mutex);
        for (size_t i = 0; i < hashes.size(); ++i) {
            pieces[firstPiece + i] = hashes[i];
            piecesDone[firstPiece + i] = true;
        }
        compareReadyBlocks();
        waitingToWrite.emplace(sequence, std::move(job));
        // Whoever writes already takes this job in its turn.
        if (!writing)
            writeInOrder(l);
    }

    // Writes the waiting jobs whose turn it is, outside the lock. After a failed write nothing
    // more goes down: later bytes would land in the wrong place.
    void writeInOrder(std::unique_lock<std::mutex>& l) {
        writing = true;
        for (auto next = waitingToWrite.find(nextToWrite); next != waitingToWrite.end();
             next = waitingToWrite.find(nextToWrite)) {
            PendingWrite job = std::move(next->second);
            waitingToWrite.erase(next);
            if (!writeFailure) {
                const size_t end = writableEnd(job);
                const std::exception_ptr failure = end > 0 ? writeDown(l, job, end) : nullptr;
                if (failure) {
                    writeFailure = failure;
                } else {
                    writtenBytes += static_cast<int64_t>(end);
                    flushedBytes = writtenBytes;
                }
            }
            ++nextToWrite;
            --running;
            spare.push_back(std::move(job.buffer));
            changed.notify_all();
        }
        writing = false;
    }

    // The job's bytes up to end, outside the lock.
    std::exception_ptr writeDown(std::unique_lock<std::mutex>& l, const PendingWrite& job, size_t end) {
        l.unlock();
        std::exception_ptr failure;
        try {
            below->write(job.buffer.data(), end);
            // A buffer below would hold the job: a later failed write takes it along.
            below->flush(false);
        } catch (...) {
            failure = std::current_exception();
        }
        l.lock();
        return failure;
    }
};

MerkleCheckOutputStream::MerkleCheckOutputStream(const TigerTree& expected, OutputStream* stream, int64_t start)
    : target(stream), real(expected), blockSize(expected.getBlockSize()),
      jobBytes(jobSizeFor(std::min(blockSize, MAX_PIECE_BYTES))),
      // A small file never needs a whole job's buffer.
      bufferBytes(static_cast<size_t>(std::clamp<int64_t>(real.getFileSize() - start, 0, static_cast<int64_t>(jobBytes)))),
      segmentStart(start) {
    // A one-leaf tree of an empty file has block size 0.
    const size_t firstBlock = blockSize > 0 ? static_cast<size_t>(start / blockSize) : 0;
    if (real.getLeaves().size() < firstBlock)
        outsideTree = true;
    checks = std::make_shared<Checks>(real, target.operator->(), std::min(blockSize, MAX_PIECE_BYTES), firstBlock);
}

MerkleCheckOutputStream::~MerkleCheckOutputStream() {
    // The jobs read the expected tree, which lives here.
    waitForChecks();
}

void MerkleCheckOutputStream::inconsistent() {
    throw FileException(ResourceManager::getString(ResourceManager::TthInconsistency), INCONSISTENCY);
}

void MerkleCheckOutputStream::checkFailures() const {
    std::unique_lock<std::mutex> l(checks->mutex);
    if (checks->anyFailure())
        settleAndThrow(l);
}

// The owner reads the verified bytes and may drop the stream below once a failure has reached it.
void MerkleCheckOutputStream::settleAndThrow(std::unique_lock<std::mutex>& l) const {
    checks->changed.wait(l, [this] { return checks->running == 0; });
    checks->throwFailure();
}

int64_t MerkleCheckOutputStream::getVerifiedBytes() const {
    std::lock_guard<std::mutex> l(checks->mutex);
    return std::min(static_cast<int64_t>(checks->verifiedBlocks) * blockSize, checks->writtenBytes);
}

bool MerkleCheckOutputStream::writeFailed() const {
    std::lock_guard<std::mutex> l(checks->mutex);
    return checks->writeFailure != nullptr;
}

void MerkleCheckOutputStream::makeGatheringBuffer() {
    if (gathered.empty())
        gathered.resize(bufferBytes);
}

uint8_t* MerkleCheckOutputStream::writeArea(size_t& length) {
    const int64_t fileLeft = real.getFileSize() - segmentStart - written;
    if (outsideTree || finalized || fileLeft <= 0)
        return nullptr;
    makeGatheringBuffer();
    length = std::min({length, bufferBytes - gatheredBytes, static_cast<size_t>(fileLeft)});
    return length > 0 ? gathered.data() + gatheredBytes : nullptr;
}

size_t MerkleCheckOutputStream::write(const void* buffer, size_t length) {
    // Nothing past the end of the file can match, nor anything after its root was compared.
    if (outsideTree || finalized || segmentStart + written + static_cast<int64_t>(length) > real.getFileSize())
        inconsistent();
    checkFailures();
    if (length == 0)
        return 0;
    makeGatheringBuffer();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Bytes read straight into the write area are where they belong already.
    const bool inPlace = bytes == gathered.data() + gatheredBytes && length <= bufferBytes - gatheredBytes;
    for (size_t left = length; left > 0;) {
        const size_t taken = std::min(left, jobBytes - gatheredBytes);
        if (!inPlace)
            std::copy(bytes, bytes + taken, gathered.begin() + static_cast<std::ptrdiff_t>(gatheredBytes));
        gatheredBytes += taken;
        bytes += taken;
        left -= taken;
        // Counted as taken: a failed hand-over keeps them gathered.
        written += static_cast<int64_t>(taken);
        if (gatheredBytes == jobBytes)
            dispatch(true);
    }
    return length;
}

void MerkleCheckOutputStream::dispatch(bool wholeBlocksOnly) {
    if (gatheredBytes == 0)
        return;
    const auto pieceBytes = static_cast<size_t>(checks->pieceBytes);
    const bool fileEnd = !wholeBlocksOnly && segmentStart + written == real.getFileSize();
    const size_t handed = fileEnd ? gatheredBytes : gatheredBytes / pieceBytes * pieceBytes;
    if (handed == 0)
        return;
    // Bytes in a block the tree has no leaf for can never match.
    const int64_t lastByte = segmentStart + checks->dispatchedBytes + static_cast<int64_t>(handed) - 1;
    if (static_cast<size_t>(lastByte / blockSize) >= real.getLeaves().size())
        inconsistent();

    PendingWrite job;
    size_t firstPiece = 0;
    size_t sequence = 0;
    {
        std::unique_lock<std::mutex> l(checks->mutex);
        checks->changed.wait(l, [this] {
            return checks->anyFailure() || checks->running < std::max<size_t>(2, MAX_CHECKING_BYTES / jobBytes);
        });
        if (checks->anyFailure())
            settleAndThrow(l);
        firstPiece = checks->pieces.size();
        sequence = checks->handedJobs++;
        const size_t count = (handed + pieceBytes - 1) / pieceBytes;
        checks->pieces.resize(firstPiece + count);
        checks->piecesDone.resize(firstPiece + count, false);
        checks->dispatchedBytes += static_cast<int64_t>(handed);
        // Whole pieces may reach the file's end too, and then no flush has a partial block to hand over.
        checks->complete = segmentStart + checks->dispatchedBytes == real.getFileSize();
        ++checks->running;
        if (!checks->spare.empty()) {
            job.buffer = std::move(checks->spare.back());
            checks->spare.pop_back();
        }
    }
    // What does not fill a piece stays for the next hand-over.
    if (job.buffer.empty())
        job.buffer.resize(bufferBytes);
    std::copy(gathered.begin() + static_cast<std::ptrdiff_t>(handed),
              gathered.begin() + static_cast<std::ptrdiff_t>(gatheredBytes), job.buffer.begin());
    job.buffer.swap(gathered);
    job.handed = handed;
    gatheredBytes -= handed;
    // The checker writes the job below once hashed, so the socket thread only gathers.
    try {
        boost::asio::post(backgroundWorkers(), [checks = checks, firstPiece, sequence, job = std::move(job)]() mutable {
            std::vector<TTHValue> hashes;
            for (size_t offset = 0; offset < job.handed; offset += static_cast<size_t>(checks->pieceBytes)) {
                const size_t bytes = std::min(job.handed - offset, static_cast<size_t>(checks->pieceBytes));
                hashes.push_back(treeRoot(job.buffer.data() + offset, bytes, checks->pieceBytes));
            }
            checks->finish(firstPiece, hashes, sequence, std::move(job));
        });
    } catch (...) {
        // The checkers' threads could not start: the job is lost as by a failed write, and nothing
        // may wait for it to finish.
        std::lock_guard<std::mutex> l(checks->mutex);
        --checks->running;
        checks->writeFailure = std::current_exception();
        checks->changed.notify_all();
        throw;
    }
}

OutputStream* MerkleCheckOutputStream::detachRootStream() {
    waitForChecks();
    return target.detachRoot();
}

void MerkleCheckOutputStream::waitForChecks() const {
    std::unique_lock<std::mutex> l(checks->mutex);
    checks->changed.wait(l, [this] { return checks->running == 0; });
}

void MerkleCheckOutputStream::checkRoot() const {
    if (real.getFileSize() == 0) {
        // The empty file's single leaf is the hash of no data.
        if (!(treeRoot(nullptr, 0, blockSize) == real.getRoot()) || !(real.getLeaves().front() == real.getRoot()))
            inconsistent();
        return;
    }
    if (getVerifiedBytes() != written)
        inconsistent();
    // Every leaf of the segment equals the expected one; the root must follow from those leaves.
    TigerTree whole(real);
    whole.calcRoot();
    if (!(whole.getRoot() == real.getRoot()))
        inconsistent();
}

size_t MerkleCheckOutputStream::flush(bool force) {
    if (outsideTree)
        inconsistent();
    dispatch(false);
    waitForChecks();
    checkFailures();
    if (!finalized && segmentStart + written == real.getFileSize()) {
        finalized = true;
        checkRoot();
    }
    try {
        const size_t result = target->flush(force);
        std::lock_guard<std::mutex> l(checks->mutex);
        checks->flushedBytes = checks->writtenBytes;
        return result;
    } catch (...) {
        std::lock_guard<std::mutex> l(checks->mutex);
        checks->writtenBytes = std::min(checks->writtenBytes, checks->flushedBytes);
        if (!checks->writeFailure)
            checks->writeFailure = std::current_exception();
        throw;
    }
}

} // namespace vesk
