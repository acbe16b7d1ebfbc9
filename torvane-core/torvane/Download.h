#ifndef TORVANE_DOWNLOAD_H
#define TORVANE_DOWNLOAD_H

#include "AdcCommand.h"
#include "Flags.h"
#include "MerkleTree.h"
#include "Streams.h"
#include "Transfer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

class Bundle;
class MerkleCheckOutputStream;
class QueueItem;

// One running download on one download connection: a segment of a queued file, a whole or
// partial file list, or a file's hash tree. It builds its request and, once the peer answers,
// the output chain every received byte goes through: inflater (compressed data) -> byte limit
// -> tree check (files) -> buffer (files and full lists) -> file, list text or tree leaves.
//
// Ownership and threads: the queue creates it under its lock and destroys it when it is handed
// back; the download manager lists it while it runs. open and the writes run on the connection's
// socket thread. The connection must outlive the download; the download registers itself as the
// connection's transfer and clears that when destroyed. The flags are atomic: the socket thread
// sets them while the second tick sets the slow-user flag and the transfer views read them.
class Download : public Transfer, public AtomicFlags {
public:
    enum DownloadFlags : Flags::MaskType {
        FLAG_ZDOWNLOAD = 0x1,
        FLAG_CHUNKED = 0x2,
        FLAG_TTH_CHECK = 0x4,
        FLAG_SLOW_USER = 0x8,
        FLAG_XML_BZLIST = 0x10,
        FLAG_PARTIAL_SOURCE = 0x40,
        FLAG_OVERLAP = 0x80,
        FLAG_VIEW = 0x100,
        FLAG_RECURSIVE = 0x200,
        FLAG_TTHLIST = 0x400,
        FLAG_TTHLIST_RECEIVED = 0x800,
        FLAG_PARTIAL_BUNDLE = 0x1000,
        FLAG_HIGHEST_PRIO = 0x2000,
    };
    // Files this small are fetched whole against their root instead of asking for their tree.
    static constexpr int64_t MIN_TREE_FILE_SIZE = 65536;
    // An overlapping download waits for its owner instead when the owner is this close to done.
    static constexpr int64_t OVERLAP_TAKEOVER_SECONDS = 9;

    // Under the queue's lock; picks the type, the flags and the segment for the connection's user.
    Download(UserConnection& connection, QueueItem& file);
    ~Download() override;

    // The request for the data; the identifier is our session id on the peer's hub, or empty.
    AdcCommand getCommand(bool zlibSupported, const std::string& identifier) const;
    // Builds the output chain for the bytes the peer announced; throws Exception or FileException.
    void open(int64_t bytes, bool compressed, bool hasDownloadedBytes);
    // Deletes the chain down to the file.
    void close();
    OutputStream* getOutput() const noexcept { return output.get(); }
    // Of a file whose bytes run through the tree check, takes pos back to the bytes verified, so a
    // download given back unfinished keeps nothing that was not compared.
    void keepVerifiedOnly();
    // Of a file whose bytes run through the tree check, once flushed: throws the check's TTH
    // inconsistency unless the whole segment compared equal.
    void requireVerifiedSegment() const;
    // Of a file: whether writing it failed, rather than the peer's data.
    bool writeFailed() const;
    // Of a file whose bytes run through the tree check: hands it what it holds and waits for its
    // checks; throws what they found (a TTH inconsistency or a failed write).
    void settleCheck();

    // What a file or a full list is written to while it arrives; empty otherwise.
    const std::string& getTempTarget() const noexcept { return tempTarget; }
    void setTempTarget(const std::string& value) { tempTarget = value; }
    // The remote directory a list was asked for.
    const std::string& getListDirectory() const noexcept { return listDirectory; }
    // The received text of a partial or TTH list.
    const std::string& getListText() const noexcept { return listText; }
    // The tree a file is checked against, or the one a tree download collects.
    TigerTree& getTigerTree() noexcept { return tree; }
    const TigerTree& getTigerTree() const noexcept { return tree; }
    bool getTreeValid() const noexcept { return treeValid; }
    void setTreeValid(bool value) noexcept { treeValid = value; }
    // The slow-download check's last good tick.
    uint64_t getLastTick() const noexcept { return lastTick; }
    void setLastTick(uint64_t tick) noexcept { lastTick = tick; }
    const std::shared_ptr<Bundle>& getBundle() const noexcept { return bundle; }
    // The token of the queued file it was made for: another file may take the same target.
    uint32_t getFileToken() const noexcept { return fileToken; }

    // The fields of a download log line.
    void getParams(ParameterMap& params) const;
    void appendFlags(std::set<std::string>& flags) const override;

private:
    void chooseSegment(QueueItem& file);
    void markOverlappedOwner(QueueItem& file);
    OutputStream* openRootStream(bool hasDownloadedBytes);
    OutputStream* openTargetFile(bool hasDownloadedBytes);
    void takeOverOverlappedSegment();

    std::string tempTarget;
    std::string listDirectory;
    uint64_t lastTick;
    std::shared_ptr<Bundle> bundle;
    uint32_t fileToken;
    std::unique_ptr<OutputStream> output;
    // The tree check inside output, while output lives.
    MerkleCheckOutputStream* check = nullptr;
    TigerTree tree;
    std::string listText;
    bool treeValid = false;
};

} // namespace vesk

#endif
