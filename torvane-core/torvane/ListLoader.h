#ifndef TORVANE_LISTLOADER_H
#define TORVANE_LISTLOADER_H

#include "DirectoryListing.h"
#include "SimpleXMLReader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vesk {

// Reads one file list document into a listing's tree, element by element: a whole list from the
// root, or in update mode a partial list merged under the base directory it names.
//
// Lives on the stack of one read, on the thread of the task that reads; the caller holds the
// listing's tree lock. The listing's closing flag is tested at every start tag.
class ListLoader : public SimpleXMLReader::CallBack {
public:
    ListLoader(DirectoryListing& list, bool updating, const std::string& base, bool checkDupe, int64_t listDate,
               size_t maxEntries);

    void startTag(const std::string& name, StringPairList& attribs, bool simple) override;
    void endTag(const std::string& name) override;
    // After a partial list that broke off: the directories it was inside, which hold part of their
    // content, go back to unloaded, and so do the files it gave a base that is not complete.
    void abandonOpenDirectories();
    // A read without one gave nothing for its base, which must not pass for its whole content.
    bool hasReadListing() const noexcept { return listingRead; }

    // List numbers outside their type's range read as 0, as empty text does; so do negative sizes.
    static int64_t readSize(const std::string& text) noexcept;
    static int64_t readDate(const std::string& text) noexcept;
    static int readCount(const std::string& text) noexcept;

private:
    void startListing(StringPairList& attribs, bool simple);
    void addFile(StringPairList& attribs);
    void addDirectory(StringPairList& attribs, bool simple);
    void endListing();
    void noteChildrenToList(const DirectoryListing::Directory& directory);
    void removeUnlistedChildren(DirectoryListing::Directory& directory);
    void countEntry();
    static void validateName(const std::string& name);

    DirectoryListing& list;
    DirectoryListing::Directory* current;
    // Where the listing's entries go: the root, or the base of a partial list.
    DirectoryListing::Directory* listBase;
    bool inListing = false;
    bool listingRead = false;
    // In update mode, for the base and each directory the list gives whole that was not complete
    // before, its subdirectories from before that the list has not named yet.
    std::unordered_map<const DirectoryListing::Directory*, std::unordered_set<const DirectoryListing::Directory*>>
        unlistedChildren;
    // In update mode, the directories the list has named so far, found in the tree or made.
    std::unordered_set<const DirectoryListing::Directory*> namedDirectories;
    // Inside a directory that a partial list marks incomplete: the Directory elements open in it,
    // itself included.
    size_t skippedDepth = 0;
    // FileListing elements open inside the listing: their end is not the listing's.
    size_t nestedListings = 0;
    const std::string base;
    const bool updating;
    const bool checkDupe;
    const bool partial;
    const int64_t listDate;
    const size_t maxEntries;
    size_t entries = 0;
    // Of the ADC path of `current`: each file below a directory carries its path in a download.
    size_t pathLength = 0;
};

} // namespace vesk

#endif
