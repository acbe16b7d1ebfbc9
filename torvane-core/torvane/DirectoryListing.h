#ifndef TORVANE_DIRECTORYLISTING_H
#define TORVANE_DIRECTORYLISTING_H

#include "HintedUser.h"
#include "MerkleTree.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// An opened file list of another user as far as the queue walks it until the file lists are
// built: its owner and its directory tree with the files' TTHs and sizes.
class DirectoryListing {
public:
    struct File {
        File(std::string name, int64_t size, const TTHValue& tth) : name(std::move(name)), size(size), tth(tth) {}
        std::string name;
        int64_t size;
        TTHValue tth;
    };

    class Directory {
    public:
        enum Type { TYPE_NORMAL = 0, TYPE_INCOMPLETE_CHILD = 1, TYPE_INCOMPLETE_NOCHILD = 2, TYPE_VIRTUAL = 3 };
        using Ptr = std::unique_ptr<Directory>;

        Directory(std::string name, Type type) : name(std::move(name)), type(type) {}
        // Takes the tree apart without recursion: another user's list may nest as deep as it likes.
        ~Directory() {
            std::vector<Ptr> pending = std::move(directories);
            while (!pending.empty()) {
                Ptr last = std::move(pending.back());
                pending.pop_back();
                for (auto& child : last->directories)
                    pending.push_back(std::move(child));
                last->directories.clear();
            }
        }
        Directory(const Directory&) = delete;
        Directory& operator=(const Directory&) = delete;

        Directory& addDirectory(std::string childName, Type childType) {
            directories.push_back(std::make_unique<Directory>(std::move(childName), childType));
            return *directories.back();
        }
        void addFile(std::string fileName, int64_t size, const TTHValue& tth) {
            files.emplace_back(std::move(fileName), size, tth);
        }

        const std::string& getName() const noexcept { return name; }
        Type getType() const noexcept { return type; }
        // In the listing's order.
        const std::vector<Ptr>& getDirectories() const noexcept { return directories; }
        const std::vector<File>& getFiles() const noexcept { return files; }

    private:
        std::string name;
        Type type;
        std::vector<Ptr> directories;
        std::vector<File> files;
    };

    explicit DirectoryListing(HintedUser user) : user(std::move(user)), root("", Directory::TYPE_NORMAL) {}

    const HintedUser& getHintedUser() const noexcept { return user; }
    Directory& getRoot() noexcept { return root; }
    const Directory& getRoot() const noexcept { return root; }

private:
    HintedUser user;
    Directory root;
};

} // namespace vesk

#endif
