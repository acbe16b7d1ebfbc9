// The share's own file lists: the XML list of a profile or of one virtual directory, the full
// list's compressed file with its hashes, and the answers about it.
#include "ShareManager.h"

#include "AdcCommand.h"
#include "BZBlockOutputStream.h"
#include "CalcOutputStream.h"
#include "ClientManager.h"
#include "File.h"
#include "LogManager.h"
#include "MemoryStreams.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "Utf8.h"
#include "Util.h"
#include "Version.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <unordered_map>

namespace vesk {

namespace {

// Only the roots are read from the trees built with this block size, so finer leaves would be kept
// for nothing.
constexpr int64_t listTreeBlockSize = int64_t(1) << 30;
// Compared with the profile's file count before any lock on the list is taken. Exactly 20,000,000
// files still pass; one more throws.
constexpr size_t maxListedFiles = 20000000;
// Serves both as the fill level at which ListWriter passes its text on and as the chunk size for
// reading the XML back.
constexpr size_t copyBufferSize = 128 * 1024;

std::string escaped(const std::string& value) {
    return SimpleXML::escaped(value, true);
}

// Same-named directories of several roots (or below them) merged into one list entry.
struct FilelistDirectory {
    using Map = std::unordered_map<std::string, std::unique_ptr<FilelistDirectory>, ShareManager::NoCaseHash,
                                   ShareManager::NoCaseEqual>;

    FilelistDirectory(const std::string& name, int64_t date) : name(name), date(date) {}

    // Keeps the spelling of the directory that was merged first; later ones may differ in case.
    std::string name;
    int64_t date;
    // In merge order, which decides whose file is listed when several directories hold the same
    // name.
    ShareManager::DirectoryList directories;
    Map children;
};

// Finds or creates the entry for the directory's name under parent and adds the directory to it.
// Two roots shown as "Music", dated 100 and 200, become one entry dated 200 with two directories;
// a "Rock" below each then lands in one child of that entry.
void mergeInto(const ShareManager::DirectoryPtr& directory, FilelistDirectory& parent, bool recursive) {
    const auto name = directory->isRoot() ? directory->getVirtualName() : directory->getName().getOriginal();
    const auto date = static_cast<int64_t>(directory->getLastWrite());
    // operator[] leaves a null pointer for a new name, which is how the first directory of a name
    // is told from later ones.
    auto& child = parent.children[name];
    if (!child)
        child = std::make_unique<FilelistDirectory>(name, date);
    else
        child->date = std::max(child->date, date);
    child->directories.push_back(directory);
    // Without recursion the entry has no children, and writeDirectory describes it by totals
    // instead.
    if (recursive) {
        for (const auto& sub : directory->getDirectories())
            mergeInto(sub, *child, true);
    }
}

// Turns the merged records into XML text, collected in out and handed to the stream in large
// pieces. Nothing is written on destruction, so finish() has to end each use.
class ListWriter {
public:
    ListWriter(OutputStream& stream, bool recursive) : stream(stream), recursive(recursive) {}

    void writeChildren(const FilelistDirectory& record, int depth) {
        for (const auto& child : record.children)
            writeDirectory(*child.second, depth);
    }

    // Writes the files of all merged directories, the earliest directory winning on a name clash.
    // With {a.txt, b.txt} and {A.TXT, c.txt} it writes a.txt, b.txt and c.txt and counts one dupe.
    void writeFiles(const FilelistDirectory& record, int depth, bool withDate) {
        size_t dupes = 0;
        for (size_t i = 0; i < record.directories.size(); ++i) {
            for (const auto& file : record.directories[i]->getFiles()) {
                // Looks only at directories before this one, so the first has nothing to compare
                // with and keeps all its files. The lower-case name makes the match ignore case.
                const bool seen = std::any_of(record.directories.begin(), record.directories.begin() + i,
                                              [&](const ShareManager::DirectoryPtr& earlier) {
                                                  return earlier->findFileLower(file->name.lower) != nullptr;
                                              });
                if (seen) {
                    ++dupes;
                    continue;
                }
                writeFile(*file, depth, withDate);
            }
        }
        // The setting governs the report alone; a duplicate is left out of the list either way.
        if (dupes > 0 && record.directories.size() > 1 &&
            SettingsManager::getInstance()->getBool(SettingsManager::FLReportDupeFiles))
            reportDupes(record, dupes);
    }

    // For the caller to log once the share's lock is released.
    std::vector<std::string> takeReports() { return std::move(reports); }

    // Memory stays near copyBufferSize plus one part, however large the share is.
    void append(const std::string& part) {
        out += part;
        if (out.size() > copyBufferSize) {
            stream.write(out.data(), out.size());
            out.clear();
        }
    }

    // Writes what append() still holds, which can be up to 128 KiB, including the closing tag.
    void finish() {
        stream.write(out.data(), out.size());
        out.clear();
    }

private:
    void indent(int depth) { append(std::string(static_cast<size_t>(depth), '\t')); }

    // A recursive list nests the whole content. A partial one writes a single closed element whose
    // attributes tell the reader what could be asked for next.
    void writeDirectory(const FilelistDirectory& record, int depth) {
        indent(depth);
        append("<Directory Name=\"" + escaped(record.name) + "\" Date=\"" + std::to_string(record.date) + "\"");
        if (recursive) {
            append(">\r\n");
            writeChildren(record, depth + 1);
            writeFiles(record, depth + 1, false);
            indent(depth);
            append("</Directory>\r\n");
            return;
        }
        int64_t size = 0;
        size_t files = 0;
        size_t folders = 0;
        // The same counters pass through each merged directory, so the entry describes them
        // together.
        for (const auto& directory : record.directories)
            directory->getContentInfo(size, files, folders);
        append(" Size=\"" + std::to_string(size) + "\"");
        if (files == 0 && folders == 0) {
            append(" />\r\n");
            return;
        }
        // Tells the reader that content exists but isn't in this list. An entry with 2 folders and
        // no files gets Incomplete and Directories="2" but no Files; a wholly empty one has
        // returned above with Size alone.
        append(" Incomplete=\"1\"");
        if (folders > 0)
            append(" Directories=\"" + std::to_string(folders) + "\"");
        if (files > 0)
            append(" Files=\"" + std::to_string(files) + "\"");
        append("/>\r\n");
    }

    void writeFile(const ShareManager::File& file, int depth, bool withDate) {
        indent(depth);
        append("<File Name=\"" + escaped(file.name.getOriginal()) + "\" Size=\"" + std::to_string(file.size) +
               "\" TTH=\"" + file.tth.toBase32() + "\"");
        if (withDate)
            append(" Date=\"" + std::to_string(static_cast<int64_t>(file.lastWrite)) + "\"");
        append("/>\r\n");
    }

    // Gives real paths, since the merged directories share one virtual name and couldn't be told
    // apart by it.
    void reportDupes(const FilelistDirectory& record, size_t dupes) {
        std::vector<std::string> paths;
        for (const auto& directory : record.directories)
            paths.push_back(directory->getRealPath());
        reports.push_back(
            formatText(text(ResourceManager::DuplicateFilesDetected), dupes, Util::joinStrings(", ", paths)));
    }

    // Held by reference, so the stream has to outlive the writer.
    OutputStream& stream;
    const bool recursive;
    std::string out;
    std::vector<std::string> reports;
};

// The filter for CalcOutputStream: it hashes the bytes that pass through, and the tree is read
// from it afterwards.
struct TreeCalculator {
    TigerTree tree{listTreeBlockSize};
    void operator()(const void* data, size_t length) { tree.update(data, length); }
};

} // namespace

// For "/" the profile's roots become the top entries and no files stand beside them. For another
// base, the matching directories go into root.directories: their subdirectories become the entries
// and their own files are written next to these.
void ShareManager::generateXmlList(OutputStream& stream, const std::string& base, const OptionalProfileToken& profile,
                                   bool recursive) const {
    FilelistDirectory root("", 0);
    DirectoryList listDirectories;
    ListWriter writer(stream, recursive);
    {
        // One hold from collecting to reading: a refresh or removal between the two would already
        // have emptied the old nodes of their subdirectories.
        RLock l(cs);
        if (base == "/") {
            getRootsByProfileLocked(profile, listDirectories);
        } else {
            try {
                // A path that matches nothing throws before any text is written. The stream stays
                // empty, which generatePartialList() takes as "no list".
                findProfileVirtualsLocked(base, profile, root.directories);
            } catch (const ShareException&) {
                return;
            }
        }
        // Runs with cs held for reading, so a callback that waits for a write lock on cs would
        // never return.
        if (listDirectoriesCollected)
            listDirectoriesCollected();

        // The newest date among the base directories and the listed ones directly below; deeper
        // changes count only as far as they show in those dates.
        int64_t baseDate = 0;
        for (const auto& directory : root.directories) {
            baseDate = std::max(baseDate, static_cast<int64_t>(directory->getLastWrite()));
            listDirectories.insert(listDirectories.end(), directory->getDirectories().begin(),
                                   directory->getDirectories().end());
        }
        for (const auto& directory : listDirectories) {
            baseDate = std::max(baseDate, static_cast<int64_t>(directory->getLastWrite()));
            mergeInto(directory, root, recursive);
        }

        const auto& own = ClientManager::getInstance()->getOwnUser();
        writer.append("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n");
        writer.append("<FileListing Version=\"1\" CID=\"" + own->getCID().toBase32() + "\" Base=\"" + escaped(base) +
                      "\" BaseDate=\"" + std::to_string(baseDate) + "\" Generator=\"" + appShortName() + " " +
                      versionText() + "\">\r\n");
        writer.writeChildren(root, 1);
        // Only a partial list dates its files, and only those directly in the base directory.
        writer.writeFiles(root, 1, !recursive);
        writer.append("</FileListing>");
        writer.finish();
    }
    // A message's links are looked up in the share, which takes its lock again.
    for (const auto& report : writer.takeReports())
        log(report, LogMessage::SEV_WARNING);
}

std::unique_ptr<MemoryInputStream> ShareManager::generatePartialList(const std::string& virtualPath, bool recursive,
                                                                     const OptionalProfileToken& profile) const {
    // "/" and "/Music/" pass; "/Music" and an empty path give null.
    if (virtualPath.empty() || virtualPath.front() != '/' || virtualPath.back() != '/')
        return nullptr;
    std::string xml;
    StringOutputStream stream(xml);
    generateXmlList(stream, virtualPath, profile, recursive);
    if (xml.empty())
        return nullptr;
    return std::make_unique<MemoryInputStream>(xml);
}

// Returns a reference into the profile, so a caller keeps its own pointer to the profile for as
// long as it uses the list. An existing list is returned unchanged when no new one is due.
ShareProfile::FileList& ShareManager::generateFileList(int profileToken, bool forced) {
    ShareProfilePtr profile;
    {
        // Released before the list's lock is taken: generation locks the list first and cs second,
        // and the opposite order could deadlock.
        RLock l(cs);
        profile = findProfile(profileToken);
    }
    if (!profile)
        throw ShareException(FILE_NOT_AVAILABLE);
    int64_t size = 0;
    size_t files = 0;
    getProfileInfo(profileToken, size, files);
    if (files > maxListedFiles)
        throw ShareException("The size of the filelist exceeds the maximum limit of 1 GB / 20 million files; please "
                             "use a partial list instead");

    auto& list = profile->profileList;
    std::lock_guard<std::recursive_mutex> listLock(list.cs);
    if (!list.allowGenerateNew(forced))
        return list;

    const auto bzPath = list.getFileName();
    // Drops the four characters of ".bz2", so "files1.xml.bz2" gives "files1.xml".
    const auto xmlPath = bzPath.substr(0, bzPath.size() - 4);
    try {
        writeListFiles(list, xmlPath, bzPath, profileToken);
        list.saveList();
        list.generationFinished(false);
    } catch (const Exception& e) {
        log(formatText(text(ResourceManager::SaveFailedX), bzPath, e.getError()), LogMessage::SEV_ERROR);
        // Reported on failure as well as success, so that an attempt let through by
        // allowGenerateNew() always ends for an Exception. With an earlier list (listN above 0)
        // the failure is only logged and that list is returned; otherwise the request fails.
        list.generationFinished(true);
        vesk::File::deleteFile(bzPath);
        if (list.listN == 0) {
            vesk::File::deleteFile(xmlPath);
            throw ShareException(FILE_NOT_AVAILABLE);
        }
    }
    // The plain XML is just the input for compression and isn't kept.
    vesk::File::deleteFile(xmlPath);
    return list;
}

// Works in two passes: the XML goes to disk under the share's lock, then is read back and
// compressed without it, so the slow part doesn't hold up changes to the share. Bytes run through
// xmlTree, bzip and bzTree into the file, which hashes both forms in one reading.
void ShareManager::writeListFiles(ShareProfile::FileList& list, const std::string& xmlPath, const std::string& bzPath,
                                  int profileToken) const {
    {
        vesk::File xml(xmlPath, vesk::File::RW, vesk::File::CREATE | vesk::File::TRUNCATE);
        generateXmlList(xml, "/", profileToken, true);
        xml.flush();
    }
    // Set with the roots at the end: on a failure the previous list stays in use, and so must its length.
    const auto xmlLength = vesk::File::getSize(xmlPath);

    vesk::File compressed(bzPath, vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE);
    auto* bzTree = new CalcOutputStream<TreeCalculator, false>(&compressed);
    // hardware_concurrency() may return 0 when the count is unknown; one thread is then used.
    auto* bzip = new BZBlockOutputStream(bzTree, std::max(1U, std::thread::hardware_concurrency()));
    CalcOutputStream<TreeCalculator, true> xmlTree(bzip);
    {
        vesk::File xml(xmlPath, vesk::File::READ, 0);
        std::vector<uint8_t> buffer(copyBufferSize);
        for (;;) {
            size_t length = buffer.size();
            const auto read = xml.read(buffer.data(), length);
            if (read == 0)
                break;
            xmlTree.write(buffer.data(), read);
        }
    }
    // Has to precede both finalize() calls: compressed data still held in bzip must reach bzTree,
    // or its root would not match the file.
    xmlTree.flush();
    auto& xmlCalc = xmlTree.getFilter().tree;
    xmlCalc.finalize();
    auto& bzCalc = bzTree->getFilter().tree;
    bzCalc.finalize();
    list.xmlListLen = xmlLength;
    list.xmlRoot = xmlCalc.getRoot();
    list.bzXmlRoot = bzCalc.getRoot();
}

// Both names lead to the compressed file, with its length and path.
std::pair<int64_t, std::string> ShareManager::getFileListInfo(const std::string& file, int profileToken) {
    if (file == "files.xml.bz2" || file == "files.xml") {
        // An upload request may come as the profile is removed.
        const auto owner = getShareProfile(profileToken);
        auto& list = generateFileList(profileToken, false);
        // Taken again because generateFileList() has released it; length and name are then read
        // from the same generation.
        std::lock_guard<std::recursive_mutex> listLock(list.cs);
        return {list.bzXmlListLen, list.getFileName()};
    }
    if (file == "MyList.DcLst")
        throw ShareException("NMDC-style lists no longer supported, please upgrade your client");
    throw ShareException(FILE_NOT_AVAILABLE);
}

// Unlike getFileListInfo(), this tells the two names apart: "files.xml" is answered with the
// length and root of the uncompressed text.
AdcCommand ShareManager::getFileInfo(const std::string& file, int profileToken) {
    AdcCommand answer(AdcCommand::CMD_RES, AdcCommand::TYPE_CLIENT);
    const auto describe = [&answer](const std::string& name, int64_t size, const TTHValue& tth) {
        answer.addParam("FN", name);
        answer.addParam("SI", std::to_string(size));
        answer.addParam("TR", tth.toBase32());
    };
    if (file == "files.xml" || file == "files.xml.bz2") {
        const auto owner = getShareProfile(profileToken);
        auto& list = generateFileList(profileToken, false);
        std::lock_guard<std::recursive_mutex> listLock(list.cs);
        if (file == "files.xml")
            describe(file, list.xmlListLen, list.xmlRoot);
        else
            describe(file, list.bzXmlListLen, list.bzXmlRoot);
        return answer;
    }
    const auto tth = tthOfIdentifier(file);
    if (!tth)
        throw ShareException(FILE_NOT_AVAILABLE);

    const OptionalProfileToken profile(profileToken);
    RLock l(cs);
    // A file of another profile stays unknown to the requester, as it does for its download.
    const auto* found = tthIndex.find(*tth, [&profile](const File& candidate) {
        return candidate.parent->hasProfile(profile);
    });
    if (!found)
        throw ShareException(FILE_NOT_AVAILABLE);
    // found points into the index, so its values are put into the answer while cs is still held.
    describe(found->getAdcPath(), found->size, found->tth);
    return answer;
}

} // namespace vesk
