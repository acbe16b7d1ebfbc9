/*
 * Pins down how Util takes URLs, query strings and address texts apart, how it escapes text, and
 * how it sorts IP addresses into local, private and public. The URL and address tests run a table
 * through the same checks and print the input that failed; the others make single calls with
 * literal arguments. Tests share no state, so they can run in any order. Many results come back
 * through reference parameters, so a string filled with a marker beforehand shows whether a call
 * wrote to it.
 */
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vesk {
namespace {

// The member order is also the order of the braces in the table rows and of the output arguments
// of decodeUrl, so a reordering would silently mix up the expected values.
struct UrlParts {
    std::string protocol, host, port, path, query, fragment;

    bool operator==(const UrlParts& other) const {
        return protocol == other.protocol && host == other.host && port == other.port &&
               path == other.path && query == other.query && fragment == other.fragment;
    }
};

// gtest prints the two sides of a failed comparison with this operator. It finds it by
// argument-dependent lookup, so the operator has to stay in the namespace of UrlParts.
std::ostream& operator<<(std::ostream& out, const UrlParts& p) {
    return out << "{" << p.protocol << " | " << p.host << " | " << p.port << " | " << p.path
               << " | " << p.query << " | " << p.fragment << "}";
}

// Outputs start as "keep" so that untouched ones are visible.
UrlParts decode(const std::string& url) {
    UrlParts p{"keep", "keep", "keep", "keep", "keep", "keep"};
    Util::decodeUrl(url, p.protocol, p.host, p.port, p.path, p.query, p.fragment);
    return p;
}

TEST(UtilUrl, DecodeUrlTable) {
    struct Case {
        std::string url;
        UrlParts expected;
    };
    const std::vector<Case> cases = {
        {"dchub://host", {"dchub", "host", "411", "", "", ""}},
        {"host:1511", {"", "host", "1511", "", "", ""}},
        {"host", {"", "host", "411", "", "", ""}},
        {"adcs://host", {"adcs", "host", "keep", "", "", ""}},
        {"adc://host:412", {"adc", "host", "412", "", "", ""}},
        {"http://example.org/a", {"http", "example.org", "80", "/a", "", ""}},
        {"https://example.org", {"https", "example.org", "443", "", "", ""}},
        {"HTTP://example.org", {"HTTP", "example.org", "keep", "", "", ""}},
        {"adcs://[2001:db8::1]:1511/x", {"adcs", "2001:db8::1", "1511", "/x", "", ""}},
        {"https://[2001:db8::1]/x", {"https", "2001:db8::1", "443", "/x", "", ""}},
        {"adc://[::1", {"adc", "keep", "keep", "keep", "keep", "keep"}},
        {"https://host/a/b?x=1&y=2#top", {"https", "host", "443", "/a/b", "x=1&y=2", "top"}},
        {"http://host?q", {"http", "host", "80", "", "q", ""}},
        {"http://host#f?notquery", {"http", "host", "80", "", "", "f?notquery"}},
        {"/only/path?x=1", {"", "keep", "keep", "/only/path", "x=1", ""}},
        {"", {"", "keep", "keep", "", "", ""}},
        // Malformed input comes apart without a crash.
        {"a]://[x", {"a]", "keep", "keep", "keep", "keep", "keep"}},
        {"x://[h/p]:5", {"x", "h/p", "keep", "/p]:5", "", ""}},
        {"?x://host", {"?x", "keep", "keep", "", "x://host", ""}},
        {"x://:", {"x", "", "", "", "", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.url), c.expected) << c.url;
}

// A space is written as a plus, so a real plus has to become %2B, or it would come back as a
// space.
TEST(UtilUrl, EncodeUri) {
    EXPECT_EQ(Util::encodeUri("a b"), "a+b");
    EXPECT_EQ(Util::encodeUri("\t"), "%09");
    EXPECT_EQ(Util::encodeUri("\xC3"), "%C3");
    EXPECT_EQ(Util::encodeUri("AZaz09-_.~!*'()"), "AZaz09-_.~!*'()");
    EXPECT_EQ(Util::encodeUri(";/?:@&=+$,<>#%\"{}|\\^[]`"),
              "%3B%2F%3F%3A%40%26%3D%2B%24%2C%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60");
    // The length is given because a string built from the literal alone would end before the zero
    // byte.
    EXPECT_EQ(Util::encodeUri(std::string("\x7F\x00", 2)), "%7F%00");

    // With true as second argument the function decodes. Hex digits of either case are taken: %41
    // gives A and %2b gives a plus.
    EXPECT_EQ(Util::encodeUri("%41%2b", true), "A+");
    EXPECT_EQ(Util::encodeUri("+", true), " ");
    EXPECT_EQ(Util::encodeUri("100%", true), "100%");
    EXPECT_EQ(Util::encodeUri("%4", true), "%4");
    // A percent sign without two hex digits after it is kept as text and decoding goes on behind
    // it, so %zz stays and %41 becomes A.
    EXPECT_EQ(Util::encodeUri("%zz%41", true), "%zzA");
    const std::string binary = "name with spaces/\xC3\xA4\x01%";
    EXPECT_EQ(Util::encodeUri(Util::encodeUri(binary), true), binary);
}

TEST(UtilUrl, DecodeQuery) {
    using Map = std::map<std::string, std::string>;
    // A pair with an empty name or an empty value is dropped, and of two pairs with one name the
    // later wins.
    EXPECT_EQ(Util::decodeQuery("a=1&b=&c=3"), (Map{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(Util::decodeQuery("a=1&a=2"), (Map{{"a", "2"}}));
    EXPECT_EQ(Util::decodeQuery(""), Map{});
    EXPECT_EQ(Util::decodeQuery("novalue"), Map{});
    EXPECT_EQ(Util::decodeQuery("=x&b=2"), (Map{{"b", "2"}}));
    // The name runs up to the next equals sign, so an ampersand in front of it belongs to the
    // name.
    EXPECT_EQ(Util::decodeQuery("flag&b=2"), (Map{{"flag&b", "2"}}));
    EXPECT_EQ(Util::decodeQuery("a=1&"), (Map{{"a", "1"}}));
}

TEST(UtilUrl, IpPortAndFraming) {
    std::string ip, port = "keep";
    Util::parseIpPort("1.2.3.4:411", ip, port);
    EXPECT_EQ(ip, "1.2.3.4");
    EXPECT_EQ(port, "411");
    port = "keep";
    // Without a colon the whole text is the address and the port keeps the caller's value, which
    // lets a caller set a default first.
    Util::parseIpPort("host", ip, port);
    EXPECT_EQ(ip, "host");
    EXPECT_EQ(port, "keep");
    // The split is at the last colon, which cuts an IPv6 address without brackets before its last
    // group.
    Util::parseIpPort("2001:db8::1", ip, port);
    EXPECT_EQ(ip, "2001:db8:");
    EXPECT_EQ(port, "1");

    // Quotes and angle brackets go from the two ends only; those inside the URL stay. The text can
    // shrink to nothing.
    std::string url = "<\"http://x/<a>b\">";
    Util::sanitizeUrl(url);
    EXPECT_EQ(url, "http://x/<a>b");
    url = "<<>>";
    Util::sanitizeUrl(url);
    EXPECT_EQ(url, "");
    EXPECT_EQ(Util::addBrackets("nick"), "<nick>");
}

TEST(UtilUrl, AddressClassesTable) {
    struct Case {
        std::string ip;
        // The caller says which family the text belongs to with v6; the text alone does not decide
        // it.
        bool v6, local, isPrivate, isPublic;
    };
    // The rows sit on both sides of each border: 172.31 is private and 172.32 public, febf is
    // local and fec0 public, fd is private and fc public. Letter case and a zone such as %eth0
    // change nothing. An empty address belongs to no class, not even the public one.
    const std::vector<Case> cases = {
        {"127.0.0.1", false, true, false, false},
        {"127.0.0.2", false, true, false, false},
        {"127.255.255.255", false, true, false, false},
        {"169.254.1.1", false, true, false, false},
        {"169.1.1.1", false, false, false, true},
        // Not an address at all: neither local nor private, so it counts as public.
        {"1690.0.0.1", false, false, false, true},
        {"128.0.0.1", false, false, false, true},
        {"10.1.2.3", false, false, true, false},
        {"172.16.0.1", false, false, true, false},
        {"172.31.0.1", false, false, true, false},
        {"172.32.0.1", false, false, false, true},
        {"192.168.5.5", false, false, true, false},
        {"192.169.0.1", false, false, false, true},
        {"8.8.8.8", false, false, false, true},
        {"", false, false, false, false},
        {"::1", true, true, false, false},
        {"fe80::1", true, true, false, false},
        {"FE80::1%eth0", true, true, false, false},
        {"febf::1", true, true, false, false},
        {"fec0::1", true, false, false, true},
        {"fd00::1", true, false, true, false},
        {"FD12:3456::1", true, false, true, false},
        {"fc00::1", true, false, false, true},
        {"2001:db8::1", true, false, false, true},
        {"", true, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util::isLocalIp(c.ip, c.v6), c.local) << c.ip;
        EXPECT_EQ(Util::isPrivateIp(c.ip, c.v6), c.isPrivate) << c.ip;
        EXPECT_EQ(Util::isPublicIp(c.ip, c.v6), c.isPublic) << c.ip;
    }
}

} // namespace
} // namespace vesk
