#include "CoreUtil.h"

#include "Util.h"

#include <boost/algorithm/string/replace.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vesk {

boost::regex CoreUtil::releaseNamePattern;
boost::regex CoreUtil::chatReleasePattern;
boost::regex CoreUtil::linkPattern;
boost::regex CoreUtil::subDirPattern;
boost::regex CoreUtil::sfvLinePattern;
boost::regex CoreUtil::lineBreakPattern;

void CoreUtil::init() {
    releaseNamePattern.assign(R"re(((?=\S*[A-Za-z]\S*)[A-Z0-9]\S{3,})-([A-Za-z0-9_]{2,}))re");
    chatReleasePattern.assign(
        R"re(((?<=\s)|^)(?=\S*[A-Z]\S*)(([A-Z0-9]|\w[A-Z0-9])[A-Za-z0-9-]*)(\.|_|(-(?=\S*\d{4}\S+)))(\S+)-(\w{2,})(?=(\W)?\s|$))re");
    linkPattern.assign(
        R"re(((?:[a-z][\w-]{0,10})?:/{1,3}|www\d{0,3}[.]|magnet:\?[^\s=]+=|spotify:|[a-z0-9.\-]+[.][a-z]{2,4}/)(?:[^\s()<>]+|\(([^\s()<>]+|(\([^\s()<>]+\)))*\))+(?:\(([^\s()<>]+|(\([^\s()<>]+\)))*\)|[^\s`()\[\]{};:'\".,<>?«»“”‘’]))re");
    subDirPattern.assign(
        R"re((((S(eason)?)|DVD|CD|(D|DIS(K|C))).?([0-9]([0-9])?))|Sample.?|Proof.?|Cover.?|.{0,5}Sub(s|pack)?)re",
        boost::regex::icase);
    sfvLinePattern.assign(R"re(.{5,200}\s(\w{8})$)re");
    lineBreakPattern.assign(R"re(\n|\r)re");
}

std::string CoreUtil::regexEscape(const std::string& text, bool wildcard) {
    if (text.empty())
        return text;

    // Compiled on first use; the initialisation of function statics is thread-safe.
    static const boost::regex wildcardSpecials(R"re([\^\.\$\(\)\[\]\*\+\?\/\\])re");
    static const boost::regex plainSpecials(R"re([\^\.\$\|\(\)\[\]\*\+\?\/\\])re");

    std::string escaped = boost::regex_replace(text, wildcard ? wildcardSpecials : plainSpecials, R"(\\\1&)",
        boost::match_default | boost::format_sed);
    if (!wildcard)
        return escaped;

    boost::algorithm::replace_all(escaped, "\\*", ".*");
    boost::algorithm::replace_all(escaped, "\\?", ".");
    return "^(" + escaped + ")$";
}

ReleaseDirInfo CoreUtil::getReleaseDirInfo(const std::string& path, char separator) {
    if (path.size() < 3)
        return { path, 0 };

    auto end = static_cast<int64_t>(path.size()) - 1;
    if (path.back() == separator)
        --end;

    bool subDirSeen = false;
    std::string name;
    while (true) {
        auto separatorPos = end < 0 ? std::string::npos : path.rfind(separator, static_cast<size_t>(end));
        if (separatorPos == std::string::npos) {
            name = path.substr(0, static_cast<size_t>(end + 1));
            break;
        }

        auto candidate = path.substr(separatorPos + 1, static_cast<size_t>(end) - separatorPos);
        if (!boost::regex_match(candidate, subDirPattern)) {
            name = candidate;
            break;
        }
        subDirSeen = true;
        end = static_cast<int64_t>(separatorPos) - 1;
    }
    return { name, subDirSeen ? end + 2 : -1 };
}

std::string CoreUtil::getReleaseDir(const std::string& path, bool nameOnly, char separator) {
    const auto directory = Util::getFilePath(path, separator);
    const auto info = getReleaseDirInfo(directory, separator);
    if (nameOnly)
        return info.name;
    return info.subDirPosition == -1 ? path : path.substr(0, static_cast<size_t>(info.subDirPosition));
}

std::vector<NetworkAdapter> CoreUtil::getNetworkAdapters(bool ipv6) {
    std::vector<NetworkAdapter> adapters;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return adapters;

    const int family = ipv6 ? AF_INET6 : AF_INET;
    for (auto entry = interfaces; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family)
            continue;

        char text[INET6_ADDRSTRLEN] = {};
        const void* address = ipv6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (inet_ntop(family, address, text, sizeof(text)))
            adapters.push_back({ "Unknown", text, 0 });
    }
    freeifaddrs(interfaces);
    return adapters;
}

} // namespace vesk
