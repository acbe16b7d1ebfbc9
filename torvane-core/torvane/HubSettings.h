#ifndef TORVANE_HUBSETTINGS_H
#define TORVANE_HUBSETTINGS_H

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace vesk {

class SimpleXML;
class SimpleXMLWriter;

// The settings a user can override per hub; every field may be not set. A hub's effective set is
// the global set with the overrides of its favourite's group and then of the favourite laid over it.
class HubSettings {
public:
    // One index over the three types; 7 and 12 separate them and hold nothing.
    enum HubStrSetting { Nick, UserDescription, Email, UserIp, UserIp6, AwayMessage, Encoding, HUB_STR_LAST };
    enum HubBoolSetting { HUB_BOOL_BEFORE = HUB_STR_LAST, ShowJoins, FavShowJoins, LogMainChat, ShowChatNotify, HUB_BOOL_LAST };
    enum HubIntSetting {
        HUB_INT_BEFORE = HUB_BOOL_LAST,
        MinSearchInterval,
        IncomingConnections,
        IncomingConnections6,
        ShareProfile,
        HUB_INT_LAST
    };

    static constexpr int HUB_STR_FIRST = Nick;
    static constexpr int HUB_BOOL_FIRST = ShowJoins;
    static constexpr int HUB_INT_FIRST = MinSearchInterval;

    enum TriState : int32_t { TRI_FALSE = 0, TRI_TRUE = 1, TRI_UNSET = 2 };
    static constexpr int32_t INT_UNSET = std::numeric_limits<int32_t>::min();

    // Attribute names in the favourites file, indexed like the fields.
    static const std::array<std::string, HUB_INT_LAST> storedNames;

    HubSettings() noexcept;

    std::string& getStr(HubStrSetting setting) noexcept { return strings[setting - HUB_STR_FIRST]; }
    const std::string& getStr(HubStrSetting setting) const noexcept { return strings[setting - HUB_STR_FIRST]; }
    TriState& getBool(HubBoolSetting setting) noexcept { return bools[setting - HUB_BOOL_FIRST]; }
    TriState getBool(HubBoolSetting setting) const noexcept { return bools[setting - HUB_BOOL_FIRST]; }
    int32_t& getInt(HubIntSetting setting) noexcept { return ints[setting - HUB_INT_FIRST]; }
    int32_t getInt(HubIntSetting setting) const noexcept { return ints[setting - HUB_INT_FIRST]; }

    // Every field that is set in other replaces this one's.
    void merge(const HubSettings& other);

    // Reads and writes the attributes of the document's current child element.
    void load(SimpleXML& xml);
    void save(SimpleXML& xml) const;
    // As attributes of the element the writer has just opened.
    void save(SimpleXMLWriter& xml) const;

    // A not-set switch matches either value of the other side.
    bool operator==(const HubSettings& other) const noexcept;
    bool operator!=(const HubSettings& other) const noexcept { return !(*this == other); }

private:
    // Hands the stored name and text of every set field to the function.
    template <typename AddAttribute>
    void forEachSet(const AddAttribute& add) const;

    std::array<std::string, HUB_STR_LAST - HUB_STR_FIRST> strings;
    std::array<TriState, HUB_BOOL_LAST - HUB_BOOL_FIRST> bools;
    std::array<int32_t, HUB_INT_LAST - HUB_INT_FIRST> ints;
};

} // namespace vesk

#endif
