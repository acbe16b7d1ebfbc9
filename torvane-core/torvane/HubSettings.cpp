/*
 * Keeps per-hub overrides in three arrays (texts, switches, numbers) whose fields each have a
 * not-set value, and moves them to and from XML attributes. The constructor marks switches and
 * numbers as not set, and merge lays one set over another. Both save overloads share forEachSet,
 * so they write the same names and texts, which load reads back.
 */
#include "HubSettings.h"

#include "SimpleXML.h"
#include "SimpleXMLWriter.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

// The order must follow the three enums, since load and forEachSet add the array index to the
// type's first enum value: ints[1] is 13 + 1 = 14, "IncomingConnections".
const std::array<std::string, HubSettings::HUB_INT_LAST> HubSettings::storedNames = {
    "Nick", "UserDescription", "Email", "UserIp", "UserIp6", "AwayMessage", "Encoding", "",
    "ShowJoins", "FavShowJoins", "LogMainChat", "ShowChatNotify", "",
    "MinSearchInterval", "IncomingConnections", "IncomingConnections6", "ShareProfile"};

HubSettings::HubSettings() noexcept {
    bools.fill(TRI_UNSET);
    ints.fill(INT_UNSET);
}

void HubSettings::merge(const HubSettings& other) {
    for (size_t i = 0; i < strings.size(); ++i) {
        // An empty text counts as not set, so an override cannot blank a text that is set below
        // it.
        if (!other.strings[i].empty())
            strings[i] = other.strings[i];
    }
    for (size_t i = 0; i < bools.size(); ++i) {
        if (other.bools[i] != TRI_UNSET)
            bools[i] = other.bools[i];
    }
    for (size_t i = 0; i < ints.size(); ++i) {
        if (other.ints[i] != INT_UNSET)
            ints[i] = other.ints[i];
    }
}

void HubSettings::load(SimpleXML& xml) {
    for (size_t i = 0; i < strings.size(); ++i)
        strings[i] = xml.getChildAttrib(storedNames[HUB_STR_FIRST + i]);
    for (size_t i = 0; i < bools.size(); ++i) {
        // A stored 0 (or no attribute) means not set, so false is stored as 2.
        const int value = Util::toInt(xml.getChildAttrib(storedNames[HUB_BOOL_FIRST + i]));
        bools[i] = value == 0 ? TRI_UNSET : value == 1 ? TRI_TRUE : TRI_FALSE;
    }
    for (size_t i = 0; i < ints.size(); ++i) {
        const std::string value = xml.getChildAttrib(storedNames[HUB_INT_FIRST + i]);
        // Zero is a real number here, so only a missing or empty attribute is skipped, and the
        // field keeps its earlier value.
        if (!value.empty())
            ints[i] = Util::toInt(value);
    }
}

template <typename AddAttribute>
void HubSettings::forEachSet(const AddAttribute& add) const {
    for (size_t i = 0; i < strings.size(); ++i) {
        if (!strings[i].empty())
            add(storedNames[HUB_STR_FIRST + i], strings[i]);
    }
    for (size_t i = 0; i < bools.size(); ++i) {
        if (bools[i] != TRI_UNSET)
            add(storedNames[HUB_BOOL_FIRST + i], bools[i] == TRI_TRUE ? "1" : "2");
    }
    for (size_t i = 0; i < ints.size(); ++i) {
        if (ints[i] != INT_UNSET)
            add(storedNames[HUB_INT_FIRST + i], std::to_string(ints[i]));
    }
}

void HubSettings::save(SimpleXML& xml) const {
    forEachSet([&xml](const std::string& name, const std::string& value) { xml.addChildAttrib(name, value); });
}

void HubSettings::save(SimpleXMLWriter& xml) const {
    forEachSet([&xml](std::string_view name, std::string_view value) { xml.addAttrib(name, value); });
}

bool HubSettings::operator==(const HubSettings& other) const noexcept {
    for (size_t i = 0; i < bools.size(); ++i) {
        // Only true against false differs, which makes equality non-transitive: both equal a
        // not-set switch, but not each other.
        if (bools[i] != other.bools[i] && bools[i] != TRI_UNSET && other.bools[i] != TRI_UNSET)
            return false;
    }
    return strings == other.strings && ints == other.ints;
}

} // namespace vesk
