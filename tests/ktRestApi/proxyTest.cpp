#include "ktRestApi/proxy.h"

#include "pacResult.h"

#include "ktPlatform/strings.h"
#include "ktPlatform/tokens.h"
#include "ktTest/connectProxy.h"
#include "ktTest/httpsOrigin.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"
#include "ktTest/testLog.h"
#include "ktWinUtils/impersonate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Proxies = std::vector<std::string>;

struct Reply {
    std::uint32_t code;
    std::wstring proxy;
};

// The user's settings in a file of the client tree, a scripted proxy-for-URL look-up and
// recorded sleeps.
class ProxyDetection : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_tree.publicFolder());
        ktTest::clearLog();
        setProxyRetrySleep([this](std::uint32_t ms) { m_sleeps.push_back(ms); });
    }
    void TearDown() override
    {
        setProxyForUrlFunction(nullptr);
        setProxyRetrySleep(nullptr);
    }

    void settings(const std::string& json) { ktTest::writeAll(m_settingsFile, json); }
    std::string pacFile(const std::string& name, const std::string& script)
    {
        const std::string path = m_tree.root() + "/" + name;
        ktTest::writeAll(path, script);
        return path;
    }
    // Each call of the look-up takes the next reply; calls past the script fail with 1.
    void script(std::vector<Reply> replies)
    {
        m_replies = std::move(replies);
        setProxyForUrlFunction([this](const ProxySession& session, const std::wstring& url,
                                      const AutoProxyOptions& options, std::wstring& proxy) {
            m_options.push_back(options);
            m_urls.push_back(url);
            EXPECT_EQ(session.agent, L"Kestrani Client");
            const std::size_t n = m_options.size() - 1;
            if (n >= m_replies.size()) {
                return 1u;
            }
            proxy = m_replies[n].proxy;
            return m_replies[n].code;
        });
    }
    bool detect(Proxies& proxies, std::string& pacHost)
    {
        proxies = {"stale"};
        return detectProxy("https://addon.example.com", proxies, pacHost);
    }

    ktTest::TempClientTree m_tree;
    ktTest::ClearProxyEnv m_noProxy;
    ktTest::ScopedEnv m_sessions{"KTDIAG_SESSIONS_DIR", std::string()};
    std::string m_settingsFile = m_tree.root() + "/proxy-settings.json";
    ktTest::ScopedEnv m_settingsEnv{"KTDIAG_PROXY_SETTINGS_FILE", m_settingsFile};
    std::vector<Reply> m_replies;
    std::vector<AutoProxyOptions> m_options;
    std::vector<std::wstring> m_urls;
    std::vector<std::uint32_t> m_sleeps;
};

const char* const kListPac = R"(function FindProxyForURL(url, host) {
    if (url == "https://odd.example.com/a b;$(x)|*")
        return "PROXY whole:1";
    return "PROXY a:8080; PROXY b; DIRECT";
}
)";

TEST_F(ProxyDetection, StaticSettingTable)
{
    const struct {
        std::string proxy;
        Proxies expected;
    } cases[] = {
        {"http=p1:8080;https=p2:3128", {"p2:3128"}},
        {"ftp=p3:21", {}},
        {"p4:8080", {"p4:8080"}},
        {"https=http://p5:3128;ftp=x:1", {"p5:3128"}},
        {"http://p6:8080", {"p6:8080"}},
        {"p7:1;p8:2", {"p7:1;p8:2"}}, // a list without '=' is one entry
    };
    script({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        settings(R"({"proxy": ")" + c.proxy + R"("})");
        Proxies proxies;
        std::string pacHost;
        EXPECT_TRUE(detect(proxies, pacHost));
        EXPECT_EQ(proxies, c.expected);
        EXPECT_TRUE(pacHost.empty());
    }
    EXPECT_TRUE(m_options.empty()) << "a static setting needs no look-up";
}

TEST_F(ProxyDetection, NoSettingsOrUnreadableSettings)
{
    script({});
    Proxies proxies;
    std::string pacHost;
    EXPECT_FALSE(detect(proxies, pacHost)); // no file at all
    EXPECT_TRUE(proxies.empty());
    EXPECT_TRUE(ktTest::logHas("Proxy settings: auto detect 0, PAC , static "))
        << ktTest::logText();

    settings("{}");
    EXPECT_FALSE(detect(proxies, pacHost));

    for (const char* bad : {"{\"autoDetect\": \"maybe\"}", "not json", "{\"proxy\": {\"a\": 1}}"}) {
        SCOPED_TRACE(bad);
        settings(bad);
        ktTest::clearLog();
        EXPECT_FALSE(detect(proxies, pacHost));
        EXPECT_TRUE(proxies.empty());
        EXPECT_TRUE(ktTest::logHas("WinHttpGetIEProxyConfigForCurrentUser failed, error 22"))
            << ktTest::logText();
    }
    fs::remove(m_settingsFile);
    fs::create_directory(m_settingsFile);
    EXPECT_FALSE(detect(proxies, pacHost));
    EXPECT_TRUE(m_options.empty() && m_sleeps.empty());
}

TEST_F(ProxyDetection, EnvironmentProxyIsStaticWithItsCredentialsOutOfTheLog)
{
    script({});
    ktTest::ScopedEnv env("https_proxy", std::string("http://alice:s3cret@proxy.test:3128/x"));
    Proxies proxies;
    std::string pacHost;
    EXPECT_TRUE(detect(proxies, pacHost));
    // Kept for the proxy, which asks for them.
    EXPECT_EQ(proxies, Proxies{"alice:s3cret@proxy.test:3128"});
    EXPECT_FALSE(ktTest::logHas("s3cret")) << ktTest::logText();
    EXPECT_FALSE(ktTest::logHas("alice")) << ktTest::logText();

    // The user's own static setting wins.
    settings(R"({"proxy": "own:8080"})");
    EXPECT_TRUE(detect(proxies, pacHost));
    EXPECT_EQ(proxies, Proxies{"own:8080"});
}

TEST_F(ProxyDetection, RetriesSleepsAndFallbacks)
{
    const std::string pac = "http://wpad.corp.test/proxy.pac";
    const struct {
        const char* name;
        std::string settings;
        std::vector<Reply> replies;
        std::size_t calls;
        std::vector<std::uint32_t> sleeps;
        Proxies expected;
        std::string pacHost;
    } cases[] = {
        {"12180 twice: two calls, one sleep, then static",
         R"({"autoDetect": "true", "proxy": "s:1"})",
         {{12180, L""}, {12180, L""}},
         2,
         {2000},
         {"s:1"},
         ""},
        {"12180 then 12167 keeps retrying",
         R"({"autoDetect": "1", "proxy": "s:1"})",
         {{12180, L""}, {12167, L""}, {12167, L""}},
         3,
         {2000, 2000, 2000},
         {"s:1"},
         ""},
        {"12167 at most three calls, a sleep after each",
         R"({"autoConfigUrl": ")" + pac + R"(", "proxy": "s:1"})",
         {{12167, L""}, {12167, L""}, {12167, L""}, {0, L"never:1"}},
         3,
         {2000, 2000, 2000},
         {"s:1"},
         ""},
        {"12167 then success",
         R"({"autoConfigUrl": ")" + pac + R"(", "proxy": "s:1"})",
         {{12167, L""}, {0, L"p5;p6:3128"}},
         2,
         {2000},
         {"p5:80", "p6:3128"},
         "wpad.corp.test"},
        {"auto-detect alone, 12006 is an ordinary failure",
         R"({"autoDetect": true, "proxy": "s:1"})",
         {{12006, L""}},
         1,
         {},
         {"s:1"},
         ""},
        {"auto-detect alone, 1168 is not retried",
         R"({"autoDetect": true})",
         {{1168, L""}},
         1,
         {},
         {},
         ""},
        {"a bad script is not retried",
         R"({"autoConfigUrl": ")" + pac + R"(", "proxy": "s:1"})",
         {{12166, L""}},
         1,
         {},
         {"s:1"},
         ""},
        {"DIRECT: nothing, and no static either",
         R"({"autoConfigUrl": ")" + pac + R"(", "proxy": "s:1"})",
         {{0, L""}},
         1,
         {},
         {},
         "wpad.corp.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings(c.settings);
        m_options.clear();
        m_sleeps.clear();
        script(c.replies);
        Proxies proxies;
        std::string pacHost;
        EXPECT_TRUE(detect(proxies, pacHost));
        EXPECT_EQ(m_options.size(), c.calls);
        EXPECT_EQ(m_sleeps, c.sleeps);
        EXPECT_EQ(proxies, c.expected);
        EXPECT_EQ(pacHost, c.pacHost);
    }
}

TEST_F(ProxyDetection, LookUpOptionsAndMessages)
{
    settings(R"({"autoDetect": "true", "autoConfigUrl": "http://w/p.pac", "proxy": "s:1"})");
    script({{12006, L""}});
    ktTest::clearLog();
    Proxies proxies;
    std::string pacHost;
    // 12006 with a PAC URL goes to the local PAC path, which refuses an http URL.
    EXPECT_TRUE(detect(proxies, pacHost));
    ASSERT_EQ(m_options.size(), 1u);
    EXPECT_EQ(m_options[0].flags, kAutoProxyAutoDetect | kAutoProxyConfigUrl);
    EXPECT_EQ(m_options[0].autoDetectFlags, kAutoDetectDhcp | kAutoDetectDnsA);
    EXPECT_EQ(m_options[0].autoConfigUrl, L"http://w/p.pac");
    EXPECT_TRUE(m_options[0].autoLogonIfChallenged);
    EXPECT_EQ(m_urls[0], L"https://addon.example.com");
    EXPECT_TRUE(ktTest::logHas("Proxy settings: auto detect 1, PAC http://w/p.pac, static s:1"));
    EXPECT_TRUE(ktTest::logHas("Not a valid local pac url http://w/p.pac"));
    EXPECT_EQ(proxies, Proxies{"s:1"});

    settings(R"({"autoDetect": "true", "proxy": "s:1"})");
    m_options.clear();
    script({{12006, L""}});
    ktTest::clearLog();
    EXPECT_TRUE(detect(proxies, pacHost));
    EXPECT_EQ(m_options[0].flags, kAutoProxyAutoDetect);
    EXPECT_TRUE(ktTest::logHas("Failed to auto detect proxy or download PAC file, error 12006"));
    EXPECT_TRUE(ktTest::logHas("Using static proxy: s:1"));
}

TEST_F(ProxyDetection, LocalPacGoesToThePacProgram)
{
    const std::string pac = pacFile("proxy.pac", kListPac);
    for (std::uint32_t code : {12006u, 1168u}) {
        SCOPED_TRACE(code);
        settings(R"({"autoConfigUrl": "FILE://)" + pac + R"(", "proxy": "s:1"})");
        script({{code, L""}});
        m_options.clear();
        Proxies proxies;
        std::string pacHost;
        EXPECT_TRUE(detect(proxies, pacHost));
        EXPECT_EQ(proxies, (Proxies{"a:8080", "b:80"}));
        EXPECT_TRUE(pacHost.empty());
        EXPECT_EQ(m_options.size(), 1u);
        EXPECT_TRUE(m_sleeps.empty());
    }
    EXPECT_TRUE(ktTest::logHas("No of proxies detected 2")) << ktTest::logText();
    struct stat st {};
    ASSERT_EQ(::lstat((m_tree.publicFolder() + "/proxy.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProxyDetection, LocalPacArgumentsReachTheProgramWhole)
{
    const std::string pac = pacFile("my pac; $(x).pac", kListPac);
    Proxies proxies;
    EXPECT_TRUE(detectProxyFromLocalPac(ktPlatform::toWide("file://" + pac),
                                        "https://odd.example.com/a b;$(x)|*", proxies));
    EXPECT_EQ(proxies, Proxies{"whole:1"}) << ktTest::logText();
}

TEST_F(ProxyDetection, LocalPacFailures)
{
    const std::string good = pacFile("good.pac", kListPac);
    const std::string bad = pacFile("bad.pac", "this is not a script (");
    const struct {
        const char* name;
        std::string pacUrl;
        std::string message;
    } cases[] = {
        {"not file://", "http://host/p.pac", "Not a valid local pac url http://host/p.pac"},
        {"too short", "file:/", "Not a valid local pac url file:/"},
        {"missing file", "file://" + m_tree.root() + "/none.pac",
         "Failed to get short path of " + m_tree.root() + "/none.pac"},
        {"script fails", "file://" + bad, "failed with error 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktTest::clearLog();
        Proxies proxies{"kept"};
        EXPECT_FALSE(
            detectProxyFromLocalPac(ktPlatform::toWide(c.pacUrl), "https://x.test", proxies));
        EXPECT_EQ(proxies, Proxies{"kept"});
        EXPECT_TRUE(ktTest::logHas(c.message)) << ktTest::logText();
    }

    // No public folder: the program is not run.
    {
        ktTest::ScopedEnv noPublic("PUBLIC", std::string());
        ktTest::clearLog();
        Proxies proxies;
        EXPECT_FALSE(detectProxyFromLocalPac(ktPlatform::toWide("file://" + good), "https://x.test",
                                             proxies));
        EXPECT_TRUE(ktTest::logHas("Failed to retrive PUBLIC path, error 203"));
    }
}

TEST_F(ProxyDetection, ProxyDatIsNeverWrittenThroughALink)
{
    const std::string pac = pacFile("good.pac", kListPac);
    const std::string victim = m_tree.root() + "/victim";
    ktTest::writeAll(victim, "keep");
    const std::string dat = m_tree.publicFolder() + "/proxy.dat";
    fs::create_symlink(victim, dat);
    Proxies proxies;
    EXPECT_TRUE(
        detectProxyFromLocalPac(ktPlatform::toWide("file://" + pac), "https://x.test", proxies));
    EXPECT_EQ(proxies, (Proxies{"a:8080", "b:80"}));
    EXPECT_EQ(ktTest::readAll(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(dat));

    // A folder in its place is refused, not written into.
    fs::remove(dat);
    fs::create_directory(dat);
    proxies.clear();
    EXPECT_FALSE(
        detectProxyFromLocalPac(ktPlatform::toWide("file://" + pac), "https://x.test", proxies));
    EXPECT_TRUE(proxies.empty());
}

TEST(PacResult, EntriesAreTrimmedAndReadingStopsAtTheFirstOther)
{
    const struct {
        std::string text;
        Proxies expected;
    } cases[] = {
        {"PROXY a:8080; PROXY b; DIRECT", {"a:8080", "b"}},
        {"PROXY a:1\r\n", {"a:1"}},
        {"PROXY b \r\n;\r\n PROXY c\t;", {"b", "c"}},
        {"DIRECT; PROXY a:1", {}},
        {"SOCKS s:1; PROXY a:1", {}},
        {"PROXY ; PROXY a:1", {"a:1"}},
        {"proxy a:1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pacResultProxies(c.text), c.expected) << c.text;
    }
}

// The real look-up: the PAC file served by a local origin, evaluated by the PAC program.
class PacDownload : public ProxyDetection {
protected:
    void serve(const ktTest::HttpReply& reply) { m_origin.setReply(reply); }
    ktTest::HttpsOrigin m_origin;
    ktTest::HttpsOrigin m_plain{ktTest::HttpsOrigin::Options{false}};
};

const char* const kServedPac = R"(function FindProxyForURL(url, host) {
    if (host == "addon.example.com")
        return "PROXY p1:8080; PROXY p2; DIRECT";
    return "DIRECT";
}
)";

TEST_F(PacDownload, ServedPacFileIsEvaluated)
{
    m_origin.setReply(ktTest::HttpReply::make("HTTP/1.1 200 OK", kServedPac));
    m_plain.setReply(ktTest::HttpReply::make("HTTP/1.1 200 OK", kServedPac));
    for (const std::string& url : {m_origin.url("/proxy.pac"), m_plain.url("/wpad.dat")}) {
        SCOPED_TRACE(url);
        settings(R"({"autoConfigUrl": ")" + url + R"(", "proxy": "s:1"})");
        Proxies proxies;
        std::string pacHost;
        EXPECT_TRUE(detect(proxies, pacHost));
        EXPECT_EQ(proxies, (Proxies{"p1:8080", "p2:80"}));
        EXPECT_EQ(pacHost, "127.0.0.1");
        EXPECT_TRUE(m_sleeps.empty());
    }
    ASSERT_EQ(m_origin.requests().size(), 1u);
    EXPECT_EQ(m_origin.requests()[0].target, "/proxy.pac");
}

TEST_F(PacDownload, LookUpCodes)
{
    ProxySession session;
    session.receiveTimeoutMs = 30000;
    const struct {
        const char* name;
        ktTest::HttpReply reply;
        std::uint32_t flags;
        std::string pacUrl;
        std::uint32_t code;
        std::wstring proxy;
    } cases[] = {
        {"direct", ktTest::HttpReply::make("HTTP/1.1 200 OK", kServedPac), kAutoProxyConfigUrl,
         m_plain.url("/other"), 0, L""},
        {"not found", ktTest::HttpReply::make("HTTP/1.1 404 Not Found", "no"), kAutoProxyConfigUrl,
         m_plain.url("/p.pac"), 12167, L""},
        {"too large", ktTest::HttpReply::make("HTTP/1.1 200 OK", std::string(1024 * 1024 + 1, ' ')),
         kAutoProxyConfigUrl, m_plain.url("/p.pac"), 12167, L""},
        {"redirect is no script",
         ktTest::HttpReply::make("HTTP/1.1 302 Found", "", {"Location: /x"}), kAutoProxyConfigUrl,
         m_plain.url("/p.pac"), 12167, L""},
        {"bad script", ktTest::HttpReply::make("HTTP/1.1 200 OK", "function ("),
         kAutoProxyConfigUrl, m_plain.url("/p.pac"), 12166, L""},
        {"file URL", ktTest::HttpReply::make("HTTP/1.1 200 OK"), kAutoProxyConfigUrl,
         "FILE:///etc/p.pac", 12006, L""},
        {"ftp URL", ktTest::HttpReply::make("HTTP/1.1 200 OK"), kAutoProxyConfigUrl,
         "ftp://h/p.pac", 12006, L""},
        {"auto-detect without a WPAD location", ktTest::HttpReply::make("HTTP/1.1 200 OK"),
         kAutoProxyAutoDetect, "", 1168, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_plain.setReply(c.reply);
        AutoProxyOptions options;
        options.flags = c.flags;
        options.autoConfigUrl = ktPlatform::toWide(c.pacUrl);
        std::wstring proxy = L"stale";
        const std::wstring url = std::string(c.name) == "direct" ? L"https://elsewhere.test/"
                                                                 : L"https://addon.example.com/";
        EXPECT_EQ(getProxyForUrl(session, url, options, proxy), c.code);
        EXPECT_EQ(proxy, c.proxy);
    }
}

TEST_F(PacDownload, DownloadIgnoresTheEnvironmentProxy)
{
    ktTest::ClosedPort closed;
    ktTest::ScopedEnv viaProxy("http_proxy", "http://" + closed.address());
    m_plain.setReply(ktTest::HttpReply::make("HTTP/1.1 200 OK", kServedPac));
    ProxySession session;
    session.receiveTimeoutMs = 30000;
    AutoProxyOptions options;
    options.flags = kAutoProxyConfigUrl;
    options.autoConfigUrl = ktPlatform::toWide(m_plain.url("/p.pac"));
    std::wstring proxy;
    EXPECT_EQ(getProxyForUrl(session, L"https://addon.example.com/", options, proxy), 0u);
    EXPECT_EQ(proxy, L"p1:8080;p2");
}

// Root only: a local PAC file is evaluated as the active session's user, by a program that
// ends within its own limits; a failed evaluation gives no proxy, and detection goes on.
TEST_F(ProxyDetection, LocalPacIsEvaluatedAsTheSessionsUserWithinLimits)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    ktTest::ConsoleSession console(account.uid);
    ktTest::AccountFolder folder(account);
    // The user's own public folder, settings and scripts; one script only root may read.
    const std::string publicRoot = folder.path() + "/Public";
    fs::create_directories(publicRoot + "/Kestrani");
    ktTest::chownTo(publicRoot, account);
    ktTest::chownTo(publicRoot + "/Kestrani", account);
    ktTest::ScopedEnv publicEnv("PUBLIC", publicRoot);
    const std::string settingsFile = folder.path() + "/proxy-settings.json";
    ktTest::ScopedEnv settingsEnv("KTDIAG_PROXY_SETTINGS_FILE", settingsFile);
    const auto pacOf = [&](const std::string& name, const std::string& text, bool usersOwn) {
        const std::string path = folder.path() + "/" + name;
        ktTest::writeAll(path, text);
        if (usersOwn) {
            ktTest::chownTo(path, account);
        } else {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        }
        return path;
    };
    // The script's limit is CPU time: on a busy machine the wall time stretches, so this
    // only tells a script stopped by its own limits from one ended by the 30 s time-out.
    constexpr std::chrono::seconds kStoppedByItsOwnLimits(25);
    const struct {
        const char* name;
        std::string pac;
        Proxies expected;
        std::chrono::seconds most;
    } cases[] = {
        {"the user's own script",
         pacOf("own.pac", kListPac, true),
         {"a:8080", "b:80"},
         std::chrono::seconds(5)},
        {"a script only root may read",
         pacOf("root.pac", kListPac, false),
         {"s:1"},
         std::chrono::seconds(5)},
        {"a script that allocates without end",
         pacOf("grow.pac", "function FindProxyForURL(u, h) { var s = 'x'; for (;;) s += s; }",
               true),
         {"s:1"},
         kStoppedByItsOwnLimits},
        {"a script that loops",
         pacOf("loop.pac", "function FindProxyForURL(u, h) { for (;;) {} }", true),
         {"s:1"},
         kStoppedByItsOwnLimits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktTest::writeAll(settingsFile,
                         R"({"autoConfigUrl": "file://)" + c.pac + R"(", "proxy": "s:1"})");
        ktTest::chownTo(settingsFile, account);
        script({{12006, L""}});
        m_options.clear();
        ktTest::clearLog();
        Proxies proxies;
        std::string pacHost;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(detect(proxies, pacHost));
        EXPECT_LT(std::chrono::steady_clock::now() - began, c.most);
        EXPECT_EQ(proxies, c.expected) << ktTest::logText();
        EXPECT_EQ(ktTest::logHas("failed with error 1"), c.expected == Proxies{"s:1"})
            << ktTest::logText();
    }
    // The program's answer is the user's file.
    struct stat st {};
    ASSERT_EQ(::lstat((publicRoot + "/Kestrani/proxy.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.uid);
}

// Root only: the active session's user differs from the one the caller impersonates.
TEST_F(ProxyDetection, CallersImpersonationIsInForceAfterwards)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "impersonating another account needs root";
    }
    ktTest::TempDir dir;
    const std::string sessions = dir.path() + "/sessions";
    fs::create_directory(sessions);
    ktTest::writeAll(sessions + "/3", "UID=1\nSTATE=active\nCLASS=user\nACTIVE=1\nSEAT=seat0\n");
    ktTest::writeAll(sessions + "/4", "UID=65534\nSTATE=active\nCLASS=user\nACTIVE=1\n");
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(sessions, fs::perms::owner_all | fs::perms::others_exec |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::group_read);
    ktTest::ScopedEnv env("KTDIAG_SESSIONS_DIR", sessions);
    const std::string outer = ktPlatform::currentUserName();
    {
        ImpersonationGuard guard;
        ASSERT_TRUE(impersonateActiveUser(guard, 4));
        const std::string caller = ktPlatform::currentUserName();
        ASSERT_NE(caller, outer);
        Proxies proxies;
        std::string pacHost;
        detect(proxies, pacHost);
        EXPECT_TRUE(ktTest::logHas("Impersonated as user(3, ")) << ktTest::logText();
        EXPECT_EQ(ktPlatform::currentUserName(), caller);
    }
    EXPECT_EQ(ktPlatform::currentUserName(), outer);
}

} // namespace
