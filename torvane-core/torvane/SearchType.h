#ifndef TORVANE_SEARCHTYPE_H
#define TORVANE_SEARCHTYPE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// A named list of extensions picked in place of typed ones. The six built-in types have the ids
// "1" to "6" (the file types audio to video); custom ones the text of a random number.
//
// Shared by pointer and never changed: the search manager replaces a type that changes, so that
// a holder reads it without a lock.
class SearchType {
public:
    using Ptr = std::shared_ptr<SearchType>;
    using List = std::vector<Ptr>;

    SearchType(std::string id, std::string name, std::vector<std::string> extensions);

    // The localised name of a file type 0 (any) to 9 (file).
    static const std::string& getFileTypeName(int fileType) noexcept;
    // The id of a new custom type: the text of a random number, drawn again while it is in use or
    // a single digit (which would read as a built-in type and could never be deleted).
    static std::string drawCustomId(const std::function<uint32_t()>& random,
                                    const std::function<bool(const std::string&)>& inUse);
    // One digit: a built-in type.
    static bool isDefaultId(const std::string& id) noexcept;
    bool isDefault() const noexcept { return isDefaultId(id); }
    // The localised name of the file type for a built-in type, else the stored name.
    std::string getDisplayName() const;

    const std::string& getId() const noexcept { return id; }
    const std::string& getName() const noexcept { return name; }
    const std::vector<std::string>& getExtensions() const noexcept { return extensions; }

private:
    const std::string id;
    const std::string name;
    const std::vector<std::string> extensions;
};

using SearchTypePtr = SearchType::Ptr;
using SearchTypeList = SearchType::List;

} // namespace vesk

#endif
