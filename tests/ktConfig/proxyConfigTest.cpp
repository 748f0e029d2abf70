// The configuration's proxy decision: system proxies from a scripted look-up, user-configured
// proxies that a real probe through local CONNECT proxies found reachable.

#include "configInternal.h"

#include "ktDownloader/ktHTTPClient.h"
#include "ktRestApi/proxy.h"
#include "ktRestApi/proxyUtils.h"
#include "ktTest/clientTree.h"
#include "ktTest/connectProxy.h"
#include "ktTest/httpResult.h"
#include "ktTest/httpsOrigin.h"
#include "ktTest/proxyCredentials.h"
#include "ktTest/testLog.h"

#include <gtest/gtest.h>

#include <algorithm>

using ktTest::logHas;
using Proxies = std::vector<std::string>;

namespace {

class ProxyConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ktTest::clearLog();
        CProxyHealthCheck::instance().flushReachableProxies();
        EXPECT_TRUE(m_config.initConfigLocation());
    }
    void TearDown() override
    {
        setProxyForUrlFunction(nullptr);
        CProxyHealthCheck::instance().flushReachableProxies();
        CProxyHealthCheck::instance().setUserProxies({});
    }

    // The user's settings name a PAC URL; the look-up answers with proxyText for every URL.
    void systemProxies(const std::string& proxyText)
    {
        ktTest::writeAll(m_settingsFile, R"({"autoConfigUrl": "http://wpad.test/proxy.pac"})");
        setProxyForUrlFunction([this, proxyText](const ProxySession&, const std::wstring& url,
                                                 const AutoProxyOptions&, std::wstring& proxy) {
            m_urls.push_back(url);
            proxy.assign(proxyText.begin(), proxyText.end());
            return 0u;
        });
    }

    // Probes the records once, as a full check would, so that detection finds them.
    void reachable(const std::vector<std::uint16_t>& ports)
    {
        std::vector<ExternalProxyRecord> records;
        for (const std::uint16_t port : ports) {
            records.push_back(ExternalProxyRecord{2, "127.0.0.1", port, "test"});
        }
        CProxyHealthCheck::instance().setUserProxies(records);
        CProxyHealthCheck::instance().checkUserProxies(m_origin.url("/"), true);
    }

    ktTest::ClientTree m_tree;
    ktTest::ClearProxyEnv m_noProxy;
    std::string m_settingsFile = m_tree.tree().root() + "/proxy-settings.json";
    ktTest::ScopedEnv m_settingsEnv{"KTDIAG_PROXY_SETTINGS_FILE", m_settingsFile};
    ktTest::HttpsOrigin m_origin;
    std::vector<std::wstring> m_urls;
    Config::Impl m_config;
};

} // namespace

TEST_F(ProxyConfig, DetectedFirstThenReachableUserProxiesSortedOnce)
{
    ktTest::ConnectProxy a, b;
    // b twice: the probe list holds it twice, the active list once.
    reachable({b.port(), a.port(), b.port()});
    systemProxies("p1:8080;p2:80");
    m_config.detectProxies(kDefaultAddonHost);

    Proxies users = {a.address(), b.address()};
    std::sort(users.begin(), users.end());
    const Proxies expected = {"p1:8080", "p2:80", users[0], users[1]};
    EXPECT_EQ(m_config.activeProxies(), expected);
    EXPECT_EQ(m_config.allProxies(), expected);
    EXPECT_EQ(m_config.requestProxySettings().proxies, expected);
    ASSERT_EQ(m_urls.size(), 1u);
    EXPECT_EQ(m_urls[0], L"https://addon.kestrani.net");
    EXPECT_EQ(m_config.pacServerHost(), "wpad.test");
    EXPECT_TRUE(logHas("System proxy configuration Detected , System proxy Count 2,Pac Server "
                       "Host wpad.test"))
        << ktTest::logText();
    EXPECT_TRUE(logHas("Total active proxy Count 4, Active Proxy List : p1:8080  p2:80  "));
}

TEST_F(ProxyConfig, ADetectedProxyThatIsAlsoAUserProxyIsActiveTwiceListedOnce)
{
    ktTest::ConnectProxy user;
    reachable({user.port()});
    systemProxies(user.address());
    m_config.detectProxies(kDefaultAddonHost);
    EXPECT_EQ(m_config.activeProxies(), (Proxies{user.address(), user.address()}));
    EXPECT_EQ(m_config.allProxies(), Proxies{user.address()});
}

TEST_F(ProxyConfig, NormalisedEverywhereLowerCaseOnlyInTheConfigurationsOwnLists)
{
    m_tree.writeClientConfig(R"({"clientConfig":{"externalProxy":[
        {"product":"2","host":"Proxy.Corp.","port":"3128","description":"x"}]}})");
    ASSERT_TRUE(m_config.readClientConfig());
    EXPECT_EQ(m_config.allProxies(), Proxies{"Proxy.Corp.:3128"});
    systemProxies("PROXY.corp.:8080");
    m_config.detectProxies(kDefaultAddonHost);
    EXPECT_EQ(m_config.requestProxySettings().proxies, Proxies{"PROXY.corp:8080"});
    EXPECT_EQ(m_config.activeProxies(), Proxies{"proxy.corp:8080"});
    EXPECT_EQ(m_config.allProxies(), (Proxies{"proxy.corp:3128", "proxy.corp:8080"}));
}

TEST_F(ProxyConfig, ProxyPasswordsNeverReachTheLog)
{
    // A PAC URL with its user's password, and a static proxy with one.
    ktTest::writeAll(m_settingsFile,
                     R"({"autoConfigUrl": "http://alice:pacpw@wpad.test/proxy.pac"})");
    setProxyForUrlFunction(
        [](const ProxySession&, const std::wstring&, const AutoProxyOptions&, std::wstring& proxy) {
            proxy = L"carol:pacproxypw@p1:8080";
            return 0u;
        });
    m_config.detectProxies(kDefaultAddonHost);
    EXPECT_EQ(m_config.pacServerHost(), "wpad.test");
    EXPECT_EQ(m_config.requestProxySettings().proxies, Proxies{"carol:pacproxypw@p1:8080"});

    setProxyForUrlFunction(nullptr);
    ktTest::writeAll(m_settingsFile, R"({"proxy": "http://bob:hunter2@127.0.0.1:3128"})");
    m_config.detectProxies(kDefaultAddonHost);
    EXPECT_EQ(m_config.requestProxySettings().proxies, Proxies{"bob:hunter2@127.0.0.1:3128"});

    const std::string log = ktTest::logText();
    for (const char* secret : {"pacpw", "alice", "pacproxypw", "carol", "hunter2", "bob"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
    EXPECT_TRUE(logHas("Proxy settings: auto detect 0, PAC http://wpad.test/proxy.pac, static "));
    EXPECT_TRUE(logHas("Pac Server Host wpad.test"));
    EXPECT_TRUE(logHas("Using static proxy: 127.0.0.1:3128"));
    EXPECT_TRUE(logHas("Active Proxy List : 127.0.0.1:3128  "));
}

TEST_F(ProxyConfig, CredentialsOfTheEnvironmentsProxyAreUsedAndNeverLogged)
{
    ktTest::ConnectProxy proxy(std::string("bob:hunter2"));
    ktTest::ScopedEnv env("https_proxy", "http://bob:hunter2@" + proxy.address() + "/ignored");
    m_config.detectProxies(kDefaultAddonHost);
    const ProxySettings settings = m_config.requestProxySettings();
    ASSERT_EQ(settings.proxies, Proxies{"bob:hunter2@" + proxy.address()});
    char data[16] = {};
    TransferBuffer out;
    out.data = data;
    out.size = sizeof(data);
    EXPECT_EQ(KTHTTPClient::httpGetViaProxies(m_origin.url("/"), out, settings, "", ""),
              HttpResult::ok);
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().back().credentials, std::optional<std::string>("bob:hunter2"));
    EXPECT_EQ(m_origin.requests().size(), 1u);
    EXPECT_FALSE(logHas("hunter2")) << ktTest::logText();
}

TEST_F(ProxyConfig, NothingDetectedLeavesUserProxiesUnprobedAndTheListEmpty)
{
    ktTest::ConnectProxy user;
    reachable({user.port()});
    // No settings file: the user has no system proxy.
    m_config.detectProxies(kDefaultAddonHost);
    EXPECT_TRUE(m_config.activeProxies().empty());
    EXPECT_TRUE(m_config.allProxies().empty());
    EXPECT_TRUE(logHas("System proxy configuration Not Detected , System proxy Count 0,Pac "
                       "Server Host N/A"));
}

TEST_F(ProxyConfig, NoHostAtAllChangesNothing)
{
    systemProxies("p1:8080");
    m_config.detectProxies("");
    EXPECT_TRUE(m_urls.empty());
    EXPECT_TRUE(logHas("Wrong URL to get the proxy name, URL: https://"));
    EXPECT_TRUE(m_config.activeProxies().empty());
}

TEST_F(ProxyConfig, TheBrandedHostWinsOverTheArgument)
{
    ktTest::writeAll(m_tree.configFolder() + "/ktuserconfig.json",
                     R"({"ktUserConfig":{"host":"addon.branded.test"}})");
    ASSERT_TRUE(m_config.initConfigLocation());
    systemProxies("p1:8080");
    m_config.detectProxiesForAddon(1);
    ASSERT_EQ(m_urls.size(), 1u);
    EXPECT_EQ(m_urls[0], L"https://addon.branded.test");
    EXPECT_EQ(m_config.activeProxies(), Proxies{"p1:8080"});
}

TEST_F(ProxyConfig, InitDetectsTheProxiesOfTheActiveSession)
{
    systemProxies("p9:3128");
    m_tree.writeBranding(ktTest::ClientTree::brandingJson());
    EXPECT_TRUE(m_config.init());
    EXPECT_EQ(m_config.requestProxySettings().proxies, Proxies{"p9:3128"});
}

TEST_F(ProxyConfig, ProbeUrlEncodesTheKeysAndIsNeverLogged)
{
    ktTest::writeAll(m_tree.configFolder() + "/ktuserconfig.json",
                     R"({"ktUserConfig":{"host":"addon.test","token":"org&key=1 2"}})");
    ASSERT_TRUE(m_config.initConfigLocation());
    EXPECT_EQ(m_config.getOrgVersionUrl(),
              "https://addon.test/config/org/version?orgkey=org%26key%3D1%202&userkey=");
    systemProxies("p1:8080");
    m_config.detectProxies(kDefaultAddonHost);
    EXPECT_FALSE(logHas("org&key")) << ktTest::logText();
    EXPECT_FALSE(logHas("org%26key")) << ktTest::logText();
}

TEST_F(ProxyConfig, ProbeUrlWithoutEncryptionHasNoPathOrQuery)
{
    ktTest::writeAll(m_tree.configFolder() + "/ktuserconfig.json",
                     R"({"ktUserConfig":{"host":"addon.test"}})");
    ASSERT_TRUE(m_config.initConfigLocation());
    m_tree.writeClientConfig(R"({"clientConfig":{"ktclient_api_security_no_enc":"true"}})");
    ASSERT_TRUE(m_config.readClientConfig());
    EXPECT_EQ(m_config.getOrgVersionUrl(), "https://addon.test");
}

TEST_F(ProxyConfig, StoredCredentialsAreHandedOutDecryptedOrEmpty)
{
    const std::string productId = "00330-80000-00000-AA123";
    m_tree.setRegistryValue(true, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductId",
                            productId);
    const struct {
        std::string stored;
        std::string handedOut;
    } cases[] = {
        {ktTest::storedProxyCredentials(productId, "user:p@ss word", m_tree.tree().root()),
         "user:p@ss word"},
        // Made with another key: it does not decrypt, and nothing of it is handed out.
        {ktTest::storedProxyCredentials("another-product", "user:secret", m_tree.tree().root()),
         ""},
        {"not base64 at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ktTest::clearLog();
        m_tree.writeClientConfig(R"({"clientConfig":{"proxyAuth":"true"},"cache":{"fpc":")" +
                                 c.stored + R"("}})");
        ASSERT_TRUE(m_config.readClientConfig());
        // The stored form travels; the plain one only on request.
        EXPECT_EQ(m_config.requestProxySettings().credentials, c.stored);
        EXPECT_EQ(m_config.getProxyCredentials(), c.handedOut);
        EXPECT_FALSE(logHas("p@ss")) << ktTest::logText();
        EXPECT_FALSE(logHas("secret")) << ktTest::logText();
    }
}
