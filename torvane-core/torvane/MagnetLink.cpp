/*
 * Reads a magnet link into a name, a size and a tree hash, and writes such links. The constructor
 * splits the text at each ampersand and keeps the parameters it knows; parse then turns down a
 * result in which one of the three is missing. The link that makeLink writes uses one of the URN
 * forms the constructor accepts. The duplicate check goes by the hash, asking the temporary shares
 * before the general file check.
 */
#include "MagnetLink.h"

#include "Base32.h"
#include "CoreUtil.h"
#include "ShareManager.h"
#include "StringTokenizer.h"
#include "Utf8.h"
#include "Util.h"

#include <array>
#include <cstdlib>
#include <map>

namespace vesk {

namespace {

// A Tiger hash has 192 bits; at five bits a base32 character that takes 39 characters.
constexpr size_t hashLength = 39;
constexpr size_t schemeLength = 8;

struct UrnForm {
    size_t length;
    const char* prefix;
    // Where the hash begins. A bitprint puts 32 characters of SHA-1 and a dot before it: 13 + 32 +
    // 1 = 46, and 46 + 39 gives the length of 85.
    size_t hashPosition;
};

// Only the URNs that carry a Tiger tree hash, by their exact lengths.
constexpr std::array<UrnForm, 4> urnForms = {{
    {85, "urn:bitprint:", 46},
    {54, "urn:tree:tiger:", 15},
    {55, "urn:tree:tiger/:", 16},
    {59, "urn:tree:tiger/1024:", 20},
}};

std::optional<std::string> hashOfUrn(const std::string& value) {
    for (const auto& form : urnForms) {
        const std::string prefix = form.prefix;
        // The exact length also guarantees that the hash position lies inside the value and that
        // 39 characters follow it.
        if (value.size() == form.length && Util::compareNoCaseN(value, prefix, prefix.size()) == 0)
            return value.substr(form.hashPosition, hashLength);
    }
    return std::nullopt;
}

} // namespace

MagnetLink::MagnetLink(const std::string& link, const UserPtr& user) : user(user) {
    std::map<std::string, std::string> hashesByKey;
    const auto parameters = link.size() > schemeLength ? link.substr(schemeLength) : std::string();
    const StringTokenizer pieces(parameters, '&');
    for (const auto& piece : pieces.getTokens()) {
        if (piece.empty())
            continue;
        // Only the first equals sign separates; later ones belong to the value.
        const auto equals = piece.find('=');
        const auto key = equals == std::string::npos ? Util::encodeUri(piece, true)
                                                     : Utf8::toLower(Util::encodeUri(piece.substr(0, equals), true));
        const auto value = equals == std::string::npos ? std::string() : Util::encodeUri(piece.substr(equals + 1), true);
        // The value is tested before the key, so a tree hash is kept under whatever key it came
        // with; a repeated key keeps its last hash.
        if (auto urnHash = hashOfUrn(value)) {
            hashesByKey[key] = *urnHash;
        } else if (key.size() == 2 && Util::compareNoCase(key, "dn") == 0) {
            name = value;
        } else if (key == "xl") {
            size = std::strtoll(value.c_str(), nullptr, 10);
        }
    }
    // The order of preference, whatever the order in the link: with both xs and xt present, the
    // hash of xt is taken.
    for (const auto* key : {"xt", "xs", "as"}) {
        const auto found = hashesByKey.find(key);
        if (found != hashesByKey.end()) {
            hash = found->second;
            break;
        }
    }
}

std::optional<MagnetLink> MagnetLink::parse(const std::string& link, const UserPtr& user) {
    MagnetLink magnet(link, user);
    // The size is still -1 when no xl parameter was read.
    if (magnet.name.empty() || magnet.size == -1 || !Base32::isIdentifier(magnet.hash))
        return std::nullopt;
    return magnet;
}

std::string MagnetLink::makeLink(const TTHValue& tth, const std::string& name, int64_t size) {
    auto link = "magnet:?xt=urn:tree:tiger:" + tth.toBase32();
    // An empty file has a size too: without xl its link would not parse.
    if (size >= 0)
        link += "&xl=" + std::to_string(size);
    return link + "&dn=" + Util::encodeUri(name);
}

DupeType MagnetLink::getDupeType() const {
    const auto tth = getTTH();
    const auto* share = ShareManager::getInstance();
    if (share && share->isTempShared(user, tth))
        return DUPE_SHARE_FULL;
    return CoreUtil::checkFileDupe(tth);
}

} // namespace vesk
