#include "ktUtils/urlUtil.h"

#include "ktTest/testLog.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <vector>

namespace {

TEST(HostNameFromUrl, Cases)
{
    struct Case {
        std::string url;
        bool ok;
        std::string host; // what host holds afterwards (it starts as "unchanged")
    };
    const Case cases[] = {
        {"https://addon.example.net:443/v1/steering/domains?os=linux", true, "addon.example.net"},
        {"https://addon.example.net/path", true, "addon.example.net"},
        {"http://[fd00::1]:8080/pac", true, "[fd00::1]"},
        {"[fd00::1]", true, "[fd00::1]"},
        {"fd00::1", true, "fd00:"}, // unbracketed: the last group goes as a port would
        {"proxy.corp:3128", true, "proxy.corp"},
        {"file://C:/proxy.pac", true, "C"},
        {"a://b://c/d", true, "b"}, // only the first scheme separator is removed
        {"http://alice:pacpw@pac.example:8080/proxy.pac", true, "pac.example"},
        {"bob:pw@proxy.corp:3128", true, "proxy.corp"},
        {"https:///path", false, "unchanged"},
        {"https://:443/", false, "unchanged"},
        {"", false, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host = "unchanged";
        EXPECT_EQ(ktGetHostNameFromUrl(c.url, host), c.ok);
        EXPECT_EQ(host, c.host);
    }
}

TEST(WithoutUserInfo, Cases)
{
    const std::pair<std::string, std::string> cases[] = {
        {"http://bob:hunter2@proxy.corp:3128", "http://proxy.corp:3128"},
        {"bob:hunter2@proxy.corp:3128", "proxy.corp:3128"},
        {"http://alice:pacpw@pac.example:8080/proxy.pac?x=@y",
         "http://pac.example:8080/proxy.pac?x=@y"},
        {"http=p1:8080;https=http://bob:pw@p2:3128", "http=p1:8080;https=http://p2:3128"},
        {"http=u:p@p1:1;https=u2:p2@p2:2", "http=p1:1;https=p2:2"},
        // A ';' or '@' inside the password takes no part of it into the text.
        {"http://bob:p;w@rd@host:3128", "http://host:3128"},
        {"user:a;b@p2:3128", "p2:3128"},
        // Nothing to remove.
        {"p1:8080;p2:3128", "p1:8080;p2:3128"},
        {"http://host/path@x", "http://host/path@x"},
        {"file:///C:/proxy.pac", "file:///C:/proxy.pac"},
        {"", ""},
        {";", ";"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(withoutUserInfo(text), shown) << text;
    }
}

// base64url without fill, as the token carries it; decoded here without the library.
std::string base64UrlDecode(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) {
            ADD_FAILURE() << "not base64url: " << text;
            return out;
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

std::vector<std::string> splitDots(const std::string& token)
{
    std::vector<std::string> parts(1);
    for (char c : token) {
        if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

TEST(AuthToken, IsAnUnsignedJwtWithExactlyTheTwoKeys)
{
    const std::string token = makeAuthToken("user-2", "org-1");
    const std::vector<std::string> parts = splitDots(token);
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(base64UrlDecode(parts[0]), R"({"alg":"none"})");
    EXPECT_EQ(base64UrlDecode(parts[1]), R"({"orgkey":"org-1","userkey":"user-2"})");
    EXPECT_EQ(parts[2], "") << "the token must carry no signature";
}

TEST(AuthToken, KeysAreCarriedVerbatim)
{
    const std::string userKey = "u&1=\"q\"\\x/\xc3\xa9";
    const std::string orgKey = "";
    const std::vector<std::string> parts = splitDots(makeAuthToken(userKey, orgKey));
    ASSERT_EQ(parts.size(), 3u);
    std::istringstream in(base64UrlDecode(parts[1]));
    boost::property_tree::ptree claims;
    ASSERT_NO_THROW(boost::property_tree::read_json(in, claims));
    EXPECT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims.get<std::string>("userkey"), userKey);
    EXPECT_EQ(claims.get<std::string>("orgkey"), orgKey);
}

TEST(AuthToken, HeaderLineCarriesTheTokenAndTheLogDoesNot)
{
    ktTest::clearLog();
    const std::string header = setAuthHeader("secret-user-key", "secret-org-key");
    const std::string prefix = "Authorization: Bearer ";
    ASSERT_EQ(header.compare(0, prefix.size(), prefix), 0) << header;
    EXPECT_EQ(header.substr(prefix.size()), makeAuthToken("secret-user-key", "secret-org-key"));
    EXPECT_TRUE(ktTest::logHas("setting auth header"));
    const std::string log = ktTest::logText();
    EXPECT_EQ(log.find("secret-"), std::string::npos);
    EXPECT_EQ(log.find(header.substr(prefix.size())), std::string::npos);
}

} // namespace

TEST(UrlEncode, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"k+/=?#%", "k%2B%2F%3D%3F%23%25"},
        {std::string("\xC3\xA9\x00z", 4), "%C3%A9%00z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlEncode(c.first), c.second);
    }
}
