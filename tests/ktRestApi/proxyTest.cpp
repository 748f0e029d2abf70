#include "ktRestApi/proxy.h"

#include "pacResult.h"

#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/strings.h"
#include "ktPlatform/tokens.h"
#include "ktTest/connectProxy.h"
#include "ktTest/httpsOrigin.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"
#include "ktTest/testLog.h"
#include "ktWinUtils/impersonate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Proxies = std::vector<std::string>;

struct Reply {
    std::uint32_t code;
    std::wstring proxy;
};

// path, which every account may pass through.
std::string traversable(const std::string& path)
{
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return path;
}

// A folder open to every account and sticky, as /tmp and the public folder are.
std::string sharedFolder(const std::string& path)
{
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all | fs::perms::sticky_bit);
    return path;
}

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

    // A fresh detection that goes to the local PAC path (12006 with a PAC URL): its
    // proxies, with the log and the recorded options cleared before it.
    Proxies detectThroughLocalPac()
    {
        script({{12006, L""}});
        m_options.clear();
        ktTest::clearLog();
        Proxies proxies;
        std::string pacHost;
        EXPECT_TRUE(detect(proxies, pacHost));
        return proxies;
    }

    // The private folders of PAC runs that are still in the temporary root.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_tmp)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("kt.", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    ktTest::TempClientTree m_tree;
    // The temporary root, shared by every account as /tmp is.
    ktTest::TempDir m_tmpParent;
    std::string m_tmp = sharedFolder(traversable(m_tmpParent.path()) + "/tmp");
    ktTest::ScopedEnv m_tmpEnv{"TMPDIR", m_tmp};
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
    // The answer went through a private folder of each run, gone now; none through the public
    // folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_tree.publicFolder() + "/proxy.dat")));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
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

// Whatever another account left at proxy.dat in the shared public folder is no part of the
// evaluation: neither its answer, nor in its way, nor written.
TEST_F(ProxyDetection, WhateverLiesAtProxyDatIsNeitherReadNorChanged)
{
    const std::string pac = pacFile("good.pac", kListPac);
    const std::string victim = m_tree.root() + "/victim";
    ktTest::writeAll(victim, "PROXY victim:1");
    const std::string dat = m_tree.publicFolder() + "/proxy.dat";
    const struct {
        const char* name;
        fs::file_type type;
    } cases[] = {
        {"a link", fs::file_type::symlink},
        {"a folder", fs::file_type::directory},
        {"a file naming a proxy", fs::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dat);
        if (c.type == fs::file_type::symlink) {
            fs::create_symlink(victim, dat);
        } else if (c.type == fs::file_type::directory) {
            fs::create_directory(dat);
        } else {
            ktTest::writeAll(dat, "PROXY planted:2");
        }
        Proxies proxies;
        EXPECT_TRUE(detectProxyFromLocalPac(ktPlatform::toWide("file://" + pac), "https://x.test",
                                            proxies));
        EXPECT_EQ(proxies, (Proxies{"a:8080", "b:80"})) << ktTest::logText();
        EXPECT_EQ(fs::symlink_status(dat).type(), c.type);
        EXPECT_EQ(ktTest::readAll(victim), "PROXY victim:1");
    }
    EXPECT_EQ(ktTest::readAll(dat), "PROXY planted:2");
}

// An interrupting signal while the PAC program runs removes the run's private folder.
TEST_F(ProxyDetection, AnInterruptedLocalPacRunLeavesNoPrivateFolder)
{
    const std::string pac = pacFile("spin.pac", "function FindProxyForURL(u, h) { for (;;) {} }");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ktPlatform::installInterruptCleanup();
        Proxies proxies;
        detectProxyFromLocalPac(ktPlatform::toWide("file://" + pac), "https://x.test", proxies);
        ::_exit(0);
    }
    // The folder exists from before the program starts until it has ended.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(seen = !leftovers().empty()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program, in a process group of its own, would spin on to its processor limit.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = ktTest::readAll(entry.path().string() + "/cmdline");
        const std::string name = entry.path().filename().string();
        if (std::isdigit(static_cast<unsigned char>(name[0])) &&
            cmdline.find("ktpacparser") != std::string::npos &&
            cmdline.find(pac) != std::string::npos) {
            ::kill(std::stoi(name), SIGKILL);
        }
    }
    ASSERT_TRUE(seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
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
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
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

// The account at the console, with a public folder and proxy settings of its own in a
// folder of its own, for the life of the object.
struct UsersOwnSettings {
    explicit UsersOwnSettings(const ktTest::TestAccount& of) : account(of) {}

    static std::string madeFor(const std::string& publicRoot, const ktTest::TestAccount& account)
    {
        fs::create_directories(publicRoot + "/Kestrani");
        ktTest::chownTo(publicRoot, account);
        ktTest::chownTo(publicRoot + "/Kestrani", account);
        return publicRoot;
    }

    const ktTest::TestAccount& account;
    ktTest::ConsoleSession console{account.uid};
    ktTest::AccountFolder folder{account};
    std::string publicRoot = madeFor(folder.path() + "/Public", account);
    ktTest::ScopedEnv publicEnv{"PUBLIC", publicRoot};
    std::string settingsFile = folder.path() + "/proxy-settings.json";
    ktTest::ScopedEnv settingsEnv{"KTDIAG_PROXY_SETTINGS_FILE", settingsFile};
};

// Root only: a local PAC file is evaluated as the active session's user; a failed evaluation,
// a script without end's too, gives no proxy, and detection goes on.
TEST_F(ProxyDetection, LocalPacIsEvaluatedAsTheSessionsUserWithinLimits)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    // The user's own public folder, settings and scripts; one script only root may read.
    const UsersOwnSettings user(account);
    const ktTest::AccountFolder& folder = user.folder;
    const std::string& settingsFile = user.settingsFile;
    const std::string& publicRoot = user.publicRoot;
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
    // An endless script ends at the program's own 5 s processor-time limit ("failed with error
    // 1", checked in the PAC program's own tests on its processor time), or, on a machine too
    // busy to give it those 5 s within 30 s, at the runner's time-out (error 0): either way the
    // evaluation fails and detection goes on.
    const std::string endless = "failed with error ";
    const struct {
        const char* name;
        std::string pac;
        Proxies expected;
        std::string failure; // empty: none
    } cases[] = {
        {"the user's own script", pacOf("own.pac", kListPac, true), {"a:8080", "b:80"}, ""},
        {"a script only root may read",
         pacOf("root.pac", kListPac, false),
         {"s:1"},
         "failed with error 1"},
        {"a script that allocates without end",
         pacOf("grow.pac", "function FindProxyForURL(u, h) { var s = 'x'; for (;;) s += s; }",
               true),
         {"s:1"},
         endless},
        {"a script that loops",
         pacOf("loop.pac", "function FindProxyForURL(u, h) { for (;;) {} }", true),
         {"s:1"},
         endless},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktTest::writeAll(settingsFile,
                         R"({"autoConfigUrl": "file://)" + c.pac + R"(", "proxy": "s:1"})");
        ktTest::chownTo(settingsFile, account);
        const Proxies proxies = detectThroughLocalPac();
        EXPECT_EQ(proxies, c.expected) << ktTest::logText();
        EXPECT_EQ(ktTest::logHas("failed with error "), !c.failure.empty()) << ktTest::logText();
        if (!c.failure.empty()) {
            EXPECT_TRUE(ktTest::logHas(c.failure)) << ktTest::logText();
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(publicRoot + "/Kestrani/proxy.dat")));
}

// Root's $TMPDIR may be a folder of root's alone: the user's evaluation makes its private
// folder where the user can (in /tmp), and still leaves nothing behind.
TEST_F(ProxyDetection, LocalPacIsEvaluatedWhenRootsTemporaryFolderIsPrivate)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    const UsersOwnSettings user(account);
    const std::string& settingsFile = user.settingsFile;
    const std::string pac = user.folder.path() + "/own.pac";
    ktTest::writeAll(pac, kListPac);
    ktTest::chownTo(pac, account);
    ktTest::writeAll(settingsFile, R"({"autoConfigUrl": "file://)" + pac + R"(", "proxy": "s:1"})");
    ktTest::chownTo(settingsFile, account);
    fs::permissions(m_tmp, fs::perms::owner_all);
    const auto evaluationFolders = [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("kt.", 0) == 0) {
                names.insert(name);
            }
        }
        return names;
    };
    const std::set<std::string> before = evaluationFolders();

    EXPECT_EQ(detectThroughLocalPac(), (Proxies{"a:8080", "b:80"})) << ktTest::logText();
    EXPECT_FALSE(ktTest::logHas("failed to create output file")) << ktTest::logText();
    EXPECT_EQ(evaluationFolders(), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Root only: two accounts take turns at the console, each evaluating its own local PAC file,
// with one shared public folder as the machine has it (root's, open to all, sticky). Neither
// what one evaluation leaves nor what another account plants at proxy.dat touches the next.
TEST_F(ProxyDetection, EachAccountGetsItsOwnScriptsProxiesWhoeverEvaluatedBefore)
{
    KT_TEST_ACCOUNT_OR_SKIP(first);
    KT_TEST_SECOND_ACCOUNT_OR_SKIP(second);
    ktTest::TempDir machine;
    const std::string publicFolder = sharedFolder(traversable(machine.path()) + "/Public/Kestrani");
    ktTest::ScopedEnv publicEnv("PUBLIC", machine.path() + "/Public");
    const std::string dat = publicFolder + "/proxy.dat";

    ktTest::AccountFolder firstFolder(first);
    ktTest::AccountFolder secondFolder(second);
    // Each account's settings name its own script, which names its own proxy.
    const auto settingsOf = [](const ktTest::TestAccount& account,
                               const ktTest::AccountFolder& folder, const std::string& proxy) {
        const std::string pac = folder.path() + "/own.pac";
        ktTest::writeAll(pac,
                         "function FindProxyForURL(u, h) { return \"PROXY " + proxy + "\"; }\n");
        ktTest::chownTo(pac, account);
        const std::string settings = folder.path() + "/proxy-settings.json";
        ktTest::writeAll(settings, R"({"autoConfigUrl": "file://)" + pac + R"(", "proxy": "s:1"})");
        ktTest::chownTo(settings, account);
        return settings;
    };
    const std::string firstSettings = settingsOf(first, firstFolder, "first.test:1111");
    const std::string secondSettings = settingsOf(second, secondFolder, "second.test:2222");
    const auto detectAs = [&](const ktTest::TestAccount& account, const std::string& settings) {
        ktTest::ConsoleSession console(account.uid);
        ktTest::ScopedEnv settingsEnv("KTDIAG_PROXY_SETTINGS_FILE", settings);
        const Proxies proxies = detectThroughLocalPac();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        return proxies;
    };

    EXPECT_EQ(detectAs(first, firstSettings), Proxies{"first.test:1111"}) << ktTest::logText();
    EXPECT_EQ(detectAs(second, secondSettings), Proxies{"second.test:2222"}) << ktTest::logText();
    EXPECT_EQ(detectAs(first, firstSettings), Proxies{"first.test:1111"}) << ktTest::logText();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dat)));

    // The first account plants an answer that the second could read.
    ktTest::writeAll(dat, "PROXY planted.test:6666");
    ktTest::chownTo(dat, first);
    fs::permissions(dat, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    struct stat before {};
    ASSERT_EQ(::lstat(dat.c_str(), &before), 0);
    EXPECT_EQ(detectAs(second, secondSettings), Proxies{"second.test:2222"}) << ktTest::logText();
    struct stat after {};
    ASSERT_EQ(::lstat(dat.c_str(), &after), 0);
    EXPECT_EQ(ktTest::readAll(dat), "PROXY planted.test:6666");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, first.uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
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
