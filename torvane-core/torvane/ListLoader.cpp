#include "ListLoader.h"

#include "Base32.h"
#include "CoreUtil.h"
#include "Exception.h"
#include "Util.h"

#include <charconv>
#include <string_view>

namespace vesk {

namespace {

const std::string sFileListing = "FileListing";
const std::string sBase = "Base";
const std::string sBaseDate = "BaseDate";
const std::string sDirectory = "Directory";
const std::string sIncomplete = "Incomplete";
const std::string sDirectories = "Directories";
const std::string sFiles = "Files";
const std::string sFile = "File";
const std::string sName = "Name";
const std::string sSize = "Size";
const std::string sTTH = "TTH";
const std::string sDate = "Date";

template <typename Number>
Number readDecimal(const std::string& text) noexcept {
    Number value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() ? value : 0;
}

// Standard base32 pads a TTH's 39 letters to 40 with one "=", which decoding passes over.
std::string_view withoutPadding(const std::string& tthText) noexcept {
    std::string_view text(tthText);
    if (text.size() == 40 && text.back() == '=')
        text.remove_suffix(1);
    return text;
}

} // namespace

ListLoader::ListLoader(DirectoryListing& list, bool updating, const std::string& base, bool checkDupe,
                       int64_t listDate, size_t maxEntries)
    : list(list), current(list.getRoot().get()), listBase(current), base(base), updating(updating), checkDupe(checkDupe),
      partial(list.getPartial()), listDate(listDate), maxEntries(maxEntries) {}

int64_t ListLoader::readSize(const std::string& text) noexcept {
    const auto size = readDecimal<int64_t>(text);
    return size < 0 ? 0 : size;
}

int64_t ListLoader::readDate(const std::string& text) noexcept { return readDecimal<int64_t>(text); }

int ListLoader::readCount(const std::string& text) noexcept { return readDecimal<int>(text); }

void ListLoader::validateName(const std::string& name) {
    if (name.empty())
        throw SimpleXMLException("Name attribute missing");
    if (name == "." || name == "..")
        throw SimpleXMLException("Forbidden filename");
    if (name.find('/') != std::string::npos)
        throw SimpleXMLException("Filenames can't contain path separators");
}

void ListLoader::countEntry() {
    // Repeated lines compress to almost nothing: a small download can state any number of entries.
    if (++entries > maxEntries)
        throw SimpleXMLException("Greater than maximum allowed size");
}

void ListLoader::startTag(const std::string& name, StringPairList& attribs, bool simple) {
    if (list.isClosing())
        throw AbortException("");

    if (!inListing) {
        if (name == sFileListing)
            startListing(attribs, simple);
        return;
    }
    if (skippedDepth > 0) {
        if (name == sDirectory && !simple)
            ++skippedDepth;
        return;
    }
    if (name == sFile)
        addFile(attribs);
    else if (name == sDirectory)
        addDirectory(attribs, simple);
    else if (name == sFileListing && !simple)
        ++nestedListings;
}

void ListLoader::startListing(StringPairList& attribs, bool simple) {
    if (updating) {
        const auto& listedBase = SimpleXMLReader::getAttrib(attribs, sBase, 2);
        if (Util::compareNoCase(listedBase, base) != 0) {
            throw AbortException("The base directory specified in the file list (" + listedBase +
                                 ") doesn't match with the expected base (" + base + ")");
        }
        current = list.createBaseDirectory(base, listDate);
        current->setRemoteDate(readDate(SimpleXMLReader::getAttrib(attribs, sBaseDate, 3)));
        noteChildrenToList(*current);
    }
    listBase = current;
    pathLength = current->getAdcPath().size();
    inListing = true;
    if (simple)
        endListing();
}

void ListLoader::addFile(StringPairList& attribs) {
    countEntry();
    const auto& name = SimpleXMLReader::getAttrib(attribs, sName, 0);
    validateName(name);
    const auto& sizeText = SimpleXMLReader::getAttrib(attribs, sSize, 1);
    if (sizeText.empty())
        return;
    const auto& tthText = SimpleXMLReader::getAttrib(attribs, sTTH, 2);
    // Decoded anyway, a text that is no TTH would give the file a made-up one, shared by many.
    if (!Base32::isIdentifier(withoutPadding(tthText)))
        return;

    const auto size = readSize(sizeText);
    auto& file = current->addFile(name, size, TTHValue(tthText), readDate(SimpleXMLReader::getAttrib(attribs, sDate, 3)));
    if (checkDupe && size > 0)
        file.setDupe(CoreUtil::checkFileDupe(file.getTTH()));
}

void ListLoader::addDirectory(StringPairList& attribs, bool simple) {
    countEntry();
    const auto& name = SimpleXMLReader::getAttrib(attribs, sName, 0);
    validateName(name);
    // No directory with a longer path can be browsed, and a few long names nested deep would
    // otherwise make each file below them cost megabytes when the directory is downloaded.
    if (pathLength + name.size() + 1 > DirectoryListing::MAX_PATH_LENGTH)
        throw SimpleXMLException("Directory path too long");
    const bool incomplete = SimpleXMLReader::getAttrib(attribs, sIncomplete, 1) == "1";
    const auto& directoriesText = SimpleXMLReader::getAttrib(attribs, sDirectories, 2);
    const auto& filesText = SimpleXMLReader::getAttrib(attribs, sFiles, 3);
    DirectoryContentInfo counts;
    if (!filesText.empty() || !directoriesText.empty() || !incomplete)
        counts = DirectoryContentInfo(readCount(directoriesText), readCount(filesText));
    const auto& sizeText = SimpleXMLReader::getAttrib(attribs, sSize, 2);
    const auto date = readDate(SimpleXMLReader::getAttrib(attribs, sDate, 3));

    DirectoryListing::Directory::Ptr existing = updating ? current->findChild(name) : nullptr;
    if (existing) {
        if (!namedDirectories.insert(existing.get()).second) {
            // Found only by the letter case that the tree ignores: a whole list is refused for it too.
            throw AbortException("The directory " + current->getAdcPath() + name +
                                 "/ contains items with duplicate names (" + name + ", " + existing->getName() + ")");
        }
        if (const auto parent = unlistedChildren.find(current); parent != unlistedChildren.end())
            parent->second.erase(existing.get());
        if (!incomplete) {
            // Its whole content follows: the files read for it before would be listed twice, and
            // subdirectories the user no longer shares would stay.
            if (existing->getType() == DirectoryListing::Directory::TYPE_COMPLETE)
                existing->clearContent();
            else
                noteChildrenToList(*existing);
            existing->setType(DirectoryListing::Directory::TYPE_COMPLETE);
        } else if (!existing->isComplete()) {
            // Made on the way to a deeper list, it knows nothing of itself but what this list states.
            existing->setPartialSize(readSize(sizeText));
            existing->setContentInfo(counts);
        }
        existing->setRemoteDate(date);
        current = existing.get();
    } else {
        using Directory = DirectoryListing::Directory;
        const auto type = !incomplete                ? Directory::TYPE_COMPLETE
                          : counts.directories > 0 ? Directory::TYPE_INCOMPLETE_CHILDREN
                                                   : Directory::TYPE_INCOMPLETE_NO_CHILDREN;
        current = Directory::create(current, name, type, listDate, partial && checkDupe, counts, sizeText, date).get();
        if (updating)
            namedDirectories.insert(current);
    }
    pathLength += current->getName().size() + 1;
    if (simple)
        endTag(sDirectory);
    else if (incomplete && updating)
        // Its own list brings its content, which this one would add a second time.
        skippedDepth = 1;
}

void ListLoader::abandonOpenDirectories() {
    // A whole list that failed is put back or dropped by its reader's caller.
    if (!inListing || !updating)
        return;
    using Directory = DirectoryListing::Directory;
    for (auto* directory = current; directory && directory != listBase; directory = directory->getParent()) {
        directory->clearContent();
        directory->setType(directory->getContentInfoStated().directories > 0 ? Directory::TYPE_INCOMPLETE_CHILDREN
                                                                             : Directory::TYPE_INCOMPLETE_NO_CHILDREN);
    }
    if (!listBase->isComplete())
        listBase->clearFiles();
}

void ListLoader::noteChildrenToList(const DirectoryListing::Directory& directory) {
    auto& unlisted = unlistedChildren[&directory];
    for (const auto& child : directory.getDirectories()) {
        if (child.second->getType() != DirectoryListing::Directory::TYPE_VIRTUAL)
            unlisted.insert(child.second.get());
    }
}

void ListLoader::removeUnlistedChildren(DirectoryListing::Directory& directory) {
    // Made on the way to a path below, or listed by an older list: the directory's list names all there is.
    const auto unlisted = unlistedChildren.find(&directory);
    if (unlisted == unlistedChildren.end())
        return;
    if (!unlisted->second.empty())
        directory.removeDirectories(unlisted->second);
    unlistedChildren.erase(unlisted);
}

void ListLoader::endListing() {
    removeUnlistedChildren(*current);
    current->trimFiles();
    current->setType(DirectoryListing::Directory::TYPE_COMPLETE);
    current->setContentInfo(current->getContentInfo(false));
    inListing = false;
    listingRead = true;
}

void ListLoader::endTag(const std::string& name) {
    if (!inListing)
        return;
    if (skippedDepth > 0) {
        // The end of the incomplete directory itself is handled as any other.
        if (name != sDirectory || --skippedDepth > 0)
            return;
    }
    if (name == sDirectory) {
        removeUnlistedChildren(*current);
        current->trimFiles();
        if (current->getParent()) {
            pathLength -= current->getName().size() + 1;
            current = current->getParent();
        }
    } else if (name == sFileListing) {
        if (nestedListings > 0)
            --nestedListings;
        else
            endListing();
    }
}

} // namespace vesk
