/*
 * Tests Config::Impl reading a client's config folder in a temporary ClientTree: ktconfig.json in
 * plain or protected (.enc) form with its digest check, ktuserconfig.json, devconfig.json,
 * ktidpconfig.json, branding and registry device data, and the HTTP user agent built from them.
 * Each test gets a new tree and Config, clears the shared log first and turns peer-certificate
 * validation back on afterwards. Readers run after initConfigLocation, usually through located(),
 * since they work from the folder paths it fills in; init() chains location, readers, device data
 * and user agent in an order the last tests check. Many assertions match log text.
 */
#include "configInternal.h"

#include "dataFiles.h"
#include "ktDownloader/ktHTTPClient.h"
#include "ktPlatform/strings.h"
#include "ktRestApi/addonmanapi.h"
#include "ktTest/clientTree.h"
#include "ktTest/testLog.h"
#include "ktUtils/hostUtil.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using ktTest::ClientTree;
using ktTest::logHas;

namespace {

// read_json throws on malformed text, so a file written back badly fails the calling test instead
// of yielding an empty tree.
boost::property_tree::ptree parse(const std::string& json)
{
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
    return tree;
}

class ConfigTest : public ::testing::Test {
protected:
    // The log is shared by every test in the process; clearing it first lets logHas match only
    // this test's lines.
    void SetUp() override { ktTest::clearLog(); }
    // Peer-certificate validation is a process-wide switch that devconfig.json can turn off, as
    // InitRunsTheBuiltStepsInOrder does, so it is turned back on after each test.
    void TearDown() override { setValidatePeerCert(true); }

    // A Config whose locations point into the tree.
    Config::Impl& located()
    {
        // EXPECT rather than ASSERT: a failure is recorded and the caller goes on with whatever
        // paths were set.
        EXPECT_TRUE(m_config.initConfigLocation());
        return m_config;
    }

    ClientTree m_tree;
    Config::Impl m_config;
};

} // namespace

TEST_F(ConfigTest, ConstructorDefaults)
{
    const ClientConfigValues& c = m_config.clientConfig();
    EXPECT_EQ(c.configurationName, "Client Default");
    EXPECT_EQ(c.priority, -999);
    EXPECT_EQ(c.qpaPort, 443);
    // Constructor values, before any file is read; readClientConfig applies its own defaults for
    // some keys, giving 15 here instead of 5.
    EXPECT_EQ(c.qpaKeepaliveTimeout, 5);
    EXPECT_EQ(c.protocol, "tls");
    EXPECT_EQ(c.updateIntervalInMin, 240);
    EXPECT_EQ(c.heartbeatIntervalInMin, 30);
    EXPECT_EQ(c.metricsInterval, 360);
    EXPECT_EQ(c.metricsBackoffInterval, 720);
    EXPECT_EQ(c.onpremHttpTcpConnectionTimeout, 10);
    EXPECT_EQ(c.logLevel, 4);
    EXPECT_TRUE(c.userNotification);
    EXPECT_TRUE(c.localTrafficBypass);
    EXPECT_FALSE(c.checkSNI);
    EXPECT_EQ(m_config.devConfig().clientConfigExpiryTime, 86400);
    EXPECT_TRUE(m_config.devConfig().validatePeerCert);
    EXPECT_TRUE(m_config.devConfig().dtlsFallback);
    EXPECT_TRUE(m_config.m_configLocation.empty());
    // Mode 1 until a steering file says otherwise; "web" gives 2.
    EXPECT_EQ(m_config.getTrafficMode(), 1);
    EXPECT_NE(m_config.addonManApi(), nullptr);
}

TEST_F(ConfigTest, InitConfigLocationCreatesTheFolders)
{
    // The folder is absent first, which shows initConfigLocation itself creates it.
    ASSERT_FALSE(fs::exists(m_tree.configFolder()));
    located();
    const std::string base = m_tree.configFolder();
    EXPECT_EQ(ktPlatform::toNarrow(m_config.m_configLocation), base);
    EXPECT_EQ(ktPlatform::toNarrow(m_config.m_configFilePath), base + "/ktconfig.json");
    EXPECT_EQ(ktPlatform::toNarrow(m_config.m_downloadDir), base + "/download");
    EXPECT_EQ(ktPlatform::toNarrow(m_config.m_dataDir), base + "/data");
    EXPECT_EQ(ktPlatform::toNarrow(m_config.m_tempImagesDir), base + "/tempImages");
    // The empty suffix checks the base folder itself.
    for (const char* sub : {"", "/download", "/data", "/tempImages"}) {
        EXPECT_TRUE(fs::is_directory(base + sub)) << sub;
    }
    // The steering config works from the same data folder.
    EXPECT_EQ(m_config.steeringConfig()->dataDir(), base + "/data");
    EXPECT_TRUE(logHas("tenant config location: " + base));
}

TEST_F(ConfigTest, InitStopsWhenTheLocationIsUnavailable)
{
    m_tree.writeClientConfig(R"({"clientConfig":{"priority":"7"}})");
    // With ProgramData empty the location step fails and init returns before any reader: the
    // priority 7 written above never lands, no device data is read and the user agent is not
    // touched.
    ktTest::ScopedEnv noProgramData("ProgramData", std::string());
    // A sentinel, so any write of the user agent would show.
    setHttpUserAgent("unchanged");
    EXPECT_FALSE(m_config.init());
    EXPECT_TRUE(logHas("Failed to get config file path, initConfigLocation failed "));
    EXPECT_TRUE(m_config.m_configFilePath.empty());
    EXPECT_EQ(m_config.clientConfig().priority, -999);
    EXPECT_TRUE(m_config.device().m_osName.empty());
    EXPECT_EQ(httpUserAgent(), "unchanged");
}

TEST_F(ConfigTest, UserAgent)
{
    // Before the device information is read the host name is empty.
    m_config.setUserAgent();
    // The agent is the OS part, the build's name and version, then the host name, the first two
    // each ending in ";".
    EXPECT_EQ(httpUserAgent(), "Windows NT 10.0;Kestrani Merivon 93.0.1.944;");
    EXPECT_TRUE(logHas("ktGetHostName failed"));

    std::string host;
    ASSERT_TRUE(getComputerName(host));
    // An older server version changes the OS part to "Windows Server 6.3"; init also reads the
    // host name, which now ends the agent.
    m_tree.setOs("6.3", "server");
    m_tree.writeBranding(ClientTree::brandingJson());
    ASSERT_TRUE(m_config.init());
    EXPECT_EQ(httpUserAgent(), "Windows Server 6.3;Kestrani Merivon 93.0.1.944;" + host);
    EXPECT_EQ(m_config.hostName(), host);
}

TEST(NormalizeHostPortList, RemovesTheDotBeforeTheColon)
{
    std::vector<std::string> list = {"a.:80", ".:80", ":80", "a:80", "a.b", "proxy.corp.:8080"};
    // In place: a dot right before the colon is dropped, so "proxy.corp.:8080" gives
    // "proxy.corp:8080" and ".:80" gives ":80"; an entry with no colon, such as "a.b", keeps its
    // dots.
    normalizeHostPortList(list);
    EXPECT_EQ(list,
              (std::vector<std::string>{"a:80", ":80", ":80", "a:80", "a.b", "proxy.corp:8080"}));
}

// ---- ktconfig.json

TEST_F(ConfigTest, EmptySectionTakesTheReadersOwnValues)
{
    // The section exists but is empty, so every key takes the reader's default, which can differ
    // from the constructor's: keepalive becomes 15 where the constructor set 5, and level 4 is
    // named "info".
    m_tree.writeClientConfig(R"({"clientConfig":{}})");
    ASSERT_TRUE(located().readClientConfig());
    const ClientConfigValues& c = m_config.clientConfig();
    EXPECT_TRUE(logHas("Client config is validated, len "));
    EXPECT_EQ(c.qpaKeepaliveTimeout, 15);
    EXPECT_FALSE(c.dynamicSteering);
    EXPECT_TRUE(c.deviceUniqueID);
    EXPECT_TRUE(c.externalProxyConfig);
    EXPECT_EQ(c.logLevelText, "info");
    EXPECT_EQ(c.initialLogLevel, 4);
    EXPECT_TRUE(c.metricsHosts.empty());
    // A section without metrics still validates and reads; the missing agent metric config is only
    // logged.
    EXPECT_TRUE(logHas("Failed to find agent metric config error: "));
}

TEST_F(ConfigTest, KeysAreReadWithTheirTypes)
{
    // Every value is a string; the reader converts each to its field's type and treats one that
    // will not convert as absent.
    m_tree.writeClientConfig(R"({
        "logLevel": "debug",
        "log": {"enablePktDump": "true"},
        "clientConfig": {
            "configurationName": "Tenant A", "priority": "abc", "userkey": "uk",
            "hideClientIcon": "1", "userNotification": "true", "dynamicSteering": "true",
            "mtu": "70000", "protocol": "dtls", "checkSNI": "1",
            "clientUpdate": {"updateIntervalInMin": "60"},
            "proxyAuth": "false",
            "externalProxyConfig": "false",
            "metrics": {"interval": "99", "hosts": ["m1", "m2"]}
        },
        "qpa": {"port": "8443", "keepalive_timeout": "x", "tenant": "t1",
                "cache": {"dns": {"ttl": "5000000000"}}},
        "cache": {"fpc": "c2VjcmV0", "configUpdateTimestamp": "-6000000000",
                  "dns": {"lastResolvedTime": "9000000000", "stats": {"failureCount": "4"}}},
        "ktgw": {"host": "gw", "backupHost": "gw2", "port": "443"},
        "sfCheck": {"SFCheckerIP": "10.0.0.1"},
        "failClose": {"fail_close": "true"}
    })");
    ASSERT_TRUE(located().readClientConfig());
    const ClientConfigValues& c = m_config.clientConfig();
    // "debug" maps to 5, where "error" maps to 2 and "info" to 4.
    EXPECT_EQ(c.logLevel, 5);
    EXPECT_TRUE(c.enablePktDump);
    EXPECT_EQ(c.configurationName, "Tenant A");
    EXPECT_EQ(c.priority, -999);      // not a number: counts as absent
    EXPECT_EQ(c.mtu, 0);              // beyond 16 bits: counts as absent
    EXPECT_FALSE(c.userNotification); // forced off by hideClientIcon
    EXPECT_TRUE(logHas("Disabling user notifications as hideClientIcon is true"));
    EXPECT_TRUE(c.dynamicSteering);
    EXPECT_EQ(c.protocol, "dtls");
    EXPECT_TRUE(m_config.isCheckSNIEnabled());
    EXPECT_FALSE(m_config.isDynamicSteeringActive()); // the steering flag is still off
    EXPECT_EQ(c.updateIntervalInMin, 60);
    EXPECT_EQ(c.qpaPort, 8443);
    // "x" is not a number, so the keepalive keeps the reader's default of 15.
    EXPECT_EQ(c.qpaKeepaliveTimeout, 15);
    EXPECT_EQ(m_config.getQpaTenant(), "t1");
    // 5000000000 and -6000000000 exceed 32 bits, so these fields hold 64-bit values and keep the
    // sign.
    EXPECT_EQ(c.qpaDnsTtl, 5000000000LL);
    EXPECT_EQ(c.configUpdateTimestamp, -6000000000LL);
    EXPECT_EQ(c.dnsLastResolvedTime, 9000000000LL);
    EXPECT_EQ(c.dnsFailureCount, 4);
    // sfCheck lands in the branding values, not in clientConfig.
    EXPECT_EQ(m_config.branding().sfCheckerIP, "10.0.0.1");
    EXPECT_TRUE(m_config.failClose().isFailCloseEnabled());
    EXPECT_EQ(m_config.getProxyCredentials(), ""); // proxyAuth off: no credential
    EXPECT_EQ(m_config.requestProxySettings().credentials, "");
    EXPECT_EQ(c.metricsInterval, 99);
    // The listed metric hosts come first, then ktgw's host and backupHost.
    EXPECT_EQ(c.metricsHosts, (std::vector<std::string>{"m1", "m2", "gw", "gw2"}));
}

TEST_F(ConfigTest, DigestMismatchReadsOnlyTheFirstRows)
{
    // Written without its own digest; the digest written next covers other text, so validation
    // fails.
    m_tree.writeClientConfig(
        R"({"logLevel":"error","log":{"enablePktDump":"1"},"clientConfig":{"priority":"5"}})",
        false, false);
    m_tree.writeDigest("d4", "another section");
    // The read fails, yet the rows before the section are already applied: logLevel "error" gives
    // 2 and enablePktDump "1" counts as true, while the priority inside the section stays -999.
    EXPECT_FALSE(located().readClientConfig());
    EXPECT_TRUE(logHas("Client config validation failed, len "));
    EXPECT_EQ(m_config.clientConfig().logLevel, 2);
    EXPECT_TRUE(m_config.clientConfig().enablePktDump);
    EXPECT_EQ(m_config.clientConfig().priority, -999);
}

TEST_F(ConfigTest, OnlyTheProtectedFormSkipsTheDigest)
{
    // The section asks to skip its own digest, which is wrong: read plain, the file is
    // refused; read in its protected form, which only the machine's key makes, it is taken.
    const std::string json = R"({"clientConfig":{"encryptClientConfig":"true","priority":"5"}})";
    // Each form gets a new tree and Config, so the plain run leaves nothing behind for the
    // protected one.
    for (const bool protectedForm : {false, true}) {
        SCOPED_TRACE(protectedForm ? "protected" : "plain");
        ktTest::ClientTree tree;
        tree.writeClientConfig(json, protectedForm, false);
        tree.writeDigest("d4", "another section");
        Config::Impl config;
        ASSERT_TRUE(config.initConfigLocation());
        // Cleared after the location step, so only the read's own lines are matched.
        ktTest::clearLog();
        EXPECT_EQ(config.readClientConfig(), protectedForm);
        EXPECT_EQ(config.clientConfig().priority, protectedForm ? 5 : -999);
        EXPECT_EQ(logHas("Client config validation failed"), !protectedForm);
    }
}

TEST_F(ConfigTest, WithoutTheSectionTheReadStopsAndSucceeds)
{
    const struct {
        const char* json;
        bool read;
        const char* logged;
        int logLevel; // the rows before the section are read either way
    } cases[] = {
        // Nothing to check and nothing more to read: the steering files are still read.
        {R"({"logLevel":"error","qpa":{"port":"1"}})", true,
         "Error in parsing ktconfig.json: No such node (clientConfig)", 2},
        // A section that is no object has no digest to match.
        {R"({"clientConfig":"text","qpa":{"port":"1"}})", false,
         "Client config validation failed, len 0", 4},
    };
    // Both cases share m_tree and m_config; each rewrites the file and digest before reading.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.json);
        ktTest::clearLog();
        m_tree.writeClientConfig(tc.json, false, false);
        m_tree.writeDigest("d4", "");
        EXPECT_EQ(located().readClientConfig(), tc.read);
        EXPECT_TRUE(logHas(tc.logged)) << ktTest::logText();
        EXPECT_FALSE(logHas("Client config is validated"));
        // qpa.port "1" follows the section in both files and is never applied, so the read stops
        // at the missing or unusable section.
        EXPECT_EQ(m_config.clientConfig().qpaPort, 443);
        // The first file's "error" gives 2; the second has no logLevel and falls back to 4 even
        // though the first case set 2.
        EXPECT_EQ(m_config.clientConfig().logLevel, tc.logLevel);
    }
}

TEST_F(ConfigTest, WithoutTheSectionTheSteeringFileIsStillRead)
{
    m_tree.writeClientConfig(R"({"logLevel":"error"})", false, false);
    ktConfigTest::writeDataFile(m_tree, "ktsteering.json", R"({"traffic_mode":"web","domains":[]})",
                                "d1");
    // init reads the steering file although ktconfig.json has no section and its read stopped
    // early.
    m_config.init();
    EXPECT_EQ(m_config.getTrafficMode(), 2);
}

TEST_F(ConfigTest, DeveloperModeSkipsTheDigest)
{
    m_tree.writeDevConfig(R"({"devConfig":{"useDevConfig":"true"}})");
    m_tree.writeClientConfig(R"({"clientConfig":{"priority":"5"}})", false, false);
    // devconfig.json must be read before ktconfig.json: its developer mode is what lets this file
    // through without a digest.
    ASSERT_TRUE(located().readDevConfig());
    EXPECT_TRUE(logHas("devconfig.json turns the integrity checks off"));
    ASSERT_TRUE(m_config.readClientConfig());
    // In developer mode neither the validated nor the failed line is written.
    EXPECT_FALSE(logHas("Client config"));
    EXPECT_EQ(m_config.clientConfig().priority, 5);

    // Without a section the read stops there but still succeeds.
    m_tree.writeClientConfig(R"({"qpa":{"port":"1"}})", false, false);
    ktTest::clearLog();
    EXPECT_TRUE(m_config.readClientConfig());
    EXPECT_TRUE(logHas("Error in parsing ktconfig.json: No such node (clientConfig)"));
    EXPECT_EQ(m_config.clientConfig().qpaPort, 443);
}

TEST_F(ConfigTest, MalformedFileIsKept)
{
    m_tree.writeClientConfig("{\"clientConfig\": {", false, false);
    EXPECT_FALSE(located().readClientConfig());
    EXPECT_TRUE(logHas("failed to read ktconfig.json: "));
    // The unreadable file is left on disk byte for byte.
    EXPECT_EQ(ktTest::readAll(m_tree.configFilePath()), "{\"clientConfig\": {");
}

TEST_F(ConfigTest, MissingAndEmptyFiles)
{
    // Nothing is written yet; the missing file and the empty one log different messages, and both
    // reads return false.
    EXPECT_FALSE(located().readClientConfig());
    EXPECT_TRUE(logHas("failed to read file " + m_tree.configFilePath()));
    m_tree.writeClientConfig("", false, false);
    EXPECT_FALSE(m_config.readClientConfig());
    EXPECT_TRUE(logHas("file: " + m_tree.configFilePath() + " is empty"));
}

TEST_F(ConfigTest, OnlyProtectedFormIsNeverRemoved)
{
    // Protected form only, and the section asks for the plain form: the .enc stays.
    m_tree.writeClientConfig(R"({"clientConfig":{"encryptClientConfig":"false"}})", true);
    // Only the .enc form exists, so it is read and kept even though its section asks for the plain
    // form.
    ASSERT_TRUE(located().readClientConfig());
    EXPECT_TRUE(fs::exists(m_tree.configFilePath() + ".enc"));
    EXPECT_FALSE(m_config.configSec().encrypted());
}

TEST_F(ConfigTest, StalePlainFormIsRemovedBesideTheProtectedOne)
{
    m_tree.writeClientConfig(R"({"clientConfig":{"priority":"1"}})");
    m_tree.writeClientConfig(R"({"clientConfig":{"encryptClientConfig":"true","priority":"2"}})",
                             true);
    ASSERT_TRUE(located().readClientConfig());
    // With both forms present the protected one is read, priority 2 and not 1, and the plain one
    // is then deleted.
    EXPECT_EQ(m_config.clientConfig().priority, 2);
    EXPECT_FALSE(fs::exists(m_tree.configFilePath()));
    EXPECT_TRUE(fs::exists(m_tree.configFilePath() + ".enc"));
    EXPECT_TRUE(m_config.configSec().encrypted());
}

TEST_F(ConfigTest, APlainFormIsRemovedOnlyOnceItsProtectedFormWasRead)
{
    const std::string plain = R"({"clientConfig":{"priority":"1"}})";
    const struct {
        const char* name;
        const char* sealed;   // text stored at ktconfig.json.enc; nullptr: a protected form
        const char* protects; // what that protected form holds
        bool read;
        bool plainKept;
        const char* logged;
    } cases[] = {
        {"empty", "", nullptr, false, true, "Invalid decryption of protected file: "},
        {"garbage", "bm90IGEgYmxvYg==", nullptr, false, true,
         "Invalid decryption of protected file: "},
        {"protects no JSON", nullptr, "{\"clientConfig\": ", false, true,
         "failed to read ktconfig.json: "},
        {"valid", nullptr, R"({"clientConfig":{"encryptClientConfig":"true","priority":"2"}})",
         true, false, "Client config is validated"},
    };
    // A new Config per case on the shared tree; the plain form is rewritten each time, so every
    // case starts with both files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktTest::clearLog();
        Config::Impl config;
        m_tree.writeClientConfig(plain, false, false);
        if (c.sealed == nullptr) {
            // A protected form made by the tree's own writer; the other cases put raw text at the
            // .enc path instead.
            m_tree.writeClientConfig(c.protects, true, c.read);
        } else {
            ktTest::writeAll(m_tree.configFilePath() + ".enc", c.sealed);
        }
        ASSERT_TRUE(config.initConfigLocation());
        EXPECT_EQ(config.readClientConfig(), c.read);
        EXPECT_TRUE(config.configSec().encrypted()) << "the protected form is read";
        // Only the "valid" case, whose protected form is read and validated, deletes the plain
        // file; a protected form that is empty, undecodable or not JSON leaves it.
        EXPECT_EQ(fs::exists(m_tree.configFilePath()), c.plainKept);
        EXPECT_EQ(ktTest::readAll(m_tree.configFilePath() + ".enc").empty(),
                  std::string(c.name) == "empty")
            << "the protected form is never removed";
        EXPECT_TRUE(logHas(c.logged));
        // Priority 2 comes only from the valid protected form; the plain form's 1 is never read in
        // any case.
        EXPECT_EQ(config.clientConfig().priority, c.read ? 2 : -999);
    }
}

struct ExternalProxyCase {
    const char* name;
    const char* proxies;             // the "externalProxy" member, or empty for none
    std::vector<std::string> listed; // products of m_externalProxies, as host names
    std::vector<std::string> all;    // the full proxy list
    // Whether "failed to read external proxy configuration: " is logged; readClientConfig must
    // return true either way.
    bool error;
    std::vector<std::string> skipped = {}; // hosts of records left out for their port
};

class ExternalProxies : public ConfigTest,
                        public ::testing::WithParamInterface<ExternalProxyCase> {};

TEST_P(ExternalProxies, Read)
{
    const ExternalProxyCase& tc = GetParam();
    std::string section = R"({"clientConfig":{)";
    // An empty proxies text leaves the member out of the section.
    if (*tc.proxies != 0) {
        section += std::string(R"("externalProxy":)") + tc.proxies;
    }
    m_tree.writeClientConfig(section + "}}");
    ASSERT_TRUE(located().readClientConfig());
    std::vector<std::string> hosts;
    for (const ExternalProxyRecord& r : m_config.externalProxies()) {
        hosts.push_back(r.host);
    }
    EXPECT_EQ(hosts, tc.listed);
    EXPECT_EQ(m_config.allProxies(), tc.all);
    EXPECT_EQ(logHas("failed to read external proxy configuration: "), tc.error);
    const std::string log = ktTest::logText();
    std::size_t lines = 0;
    // Counts every ") skipped: port " line, each search starting one past the last hit, so a skip
    // logged twice or for an unexpected host breaks the count.
    for (auto at = log.find(") skipped: port "); at != std::string::npos;
         at = log.find(") skipped: port ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, tc.skipped.size());
    for (const std::string& host : tc.skipped) {
        EXPECT_TRUE(logHas("(" + host + ") skipped: port ")) << host;
    }
}

// Products: product 1 is not listed, and allProxies holds only product 2, as host:port or the bare
// host when the port is 0. Incomplete and PortNotANumber stop at the bad record: records before it
// stay listed, allProxies is empty and the error is logged, so p4 after "80x" is lost.
// PortOutOfRange skips only its bad records, one log line each, and logs no error. Missing logs
// the error with nothing listed.
INSTANTIATE_TEST_SUITE_P(
    Config, ExternalProxies,
    ::testing::Values(
        ExternalProxyCase{"Products",
                          R"([{"product":"1","host":"p1","port":"81","description":"d"},
                              {"product":"2","host":"p2","port":"8080","description":"d"},
                              {"product":"3","host":"p3","port":"3128","description":"d"},
                              {"product":"2","host":"bare","port":"0","description":"d"}])",
                          {"p2", "p3", "bare"},
                          {"p2:8080", "bare"},
                          false},
        ExternalProxyCase{"Incomplete",
                          R"([{"product":"2","host":"p2","port":"8080","description":"d"},
                              {"product":"2","host":"p3","port":"8080"}])",
                          {"p2"},
                          {},
                          true},
        // A port that does not fit 16 bits leaves its record out, and only that one.
        ExternalProxyCase{"PortOutOfRange",
                          R"([{"product":"2","host":"p1","port":"65536","description":"d"},
                              {"product":"2","host":"p2","port":"65535","description":"d"},
                              {"product":"2","host":"p3","port":"-1","description":"d"},
                              {"product":"2","host":"p4","port":"99999999999999999999999",
                               "description":"d"},
                              {"product":"3","host":"p5","port":"3128","description":"d"}])",
                          {"p2", "p5"},
                          {"p2:65535"},
                          false,
                          {"p1", "p3", "p4"}},
        ExternalProxyCase{"PortNotANumber",
                          R"([{"product":"2","host":"p2","port":"8080","description":"d"},
                              {"product":"2","host":"p3","port":"80x","description":"d"},
                              {"product":"2","host":"p4","port":"81","description":"d"}])",
                          {"p2"},
                          {},
                          true},
        ExternalProxyCase{"Missing", "", {}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, ProductOneProxyTakesTheSlot)
{
    // Two product 1 records: the later one takes the slot, host "second" on port 82, and the
    // logged count covers only the one listed record.
    m_tree.writeClientConfig(R"({"clientConfig":{"externalProxy":[
        {"product":"1","host":"first","port":"81","description":"d"},
        {"product":"1","host":"second","port":"82","description":"d"},
        {"product":"2","host":"p2","port":"8080","description":"d"}]}})");
    ASSERT_TRUE(located().readClientConfig());
    EXPECT_EQ(m_config.clientConfig().productOneProxyFlag, 1);
    EXPECT_EQ(m_config.clientConfig().productOneProxyHost, "second");
    EXPECT_EQ(m_config.clientConfig().productOneProxyPort, 82);
    EXPECT_TRUE(logHas("Configured External Proxy List count 1"));
}

TEST_F(ConfigTest, ExternalProxyConfigOffLeavesTheListAlone)
{
    // With externalProxyConfig off the array is not read at all.
    m_tree.writeClientConfig(R"({"clientConfig":{"externalProxyConfig":"false","externalProxy":[
        {"product":"2","host":"p2","port":"8080","description":"d"}]}})");
    ASSERT_TRUE(located().readClientConfig());
    EXPECT_TRUE(m_config.externalProxies().empty());
    EXPECT_FALSE(logHas("Configured External Proxy List count"));
}

TEST_F(ConfigTest, ProxyCredentialAndProbeUrl)
{
    m_tree.writeClientConfig(
        R"({"clientConfig":{"proxyAuth":"true"},"cache":{"fpc":"stored-form"}})");
    ASSERT_TRUE(located().readClientConfig());
    // With proxyAuth on, cache.fpc is taken as the credential text exactly as stored.
    EXPECT_EQ(m_config.requestProxySettings().credentials, "stored-form");
    // No branding is read here, so the host, orgkey and userkey are all empty in the URL.
    EXPECT_EQ(m_config.getOrgVersionUrl(), "https:///config/org/version?orgkey=&userkey=");
}

TEST(IsNewerThanBuildVersion, Table)
{
    const struct {
        const char* version;
        bool newer;
    } cases[] = {
        {"94", true},
        {"93.0.1.944", false},
        {"93.0.1.945", true},
        {"93.1", true},
        {"93.0.2", true},
        {"92.9.9.999", false},
        {"93..2", true},
        {"93.0.1.944.7", false},
        {"abc", false},
        {"", false},
        {"93.0.1.943", false},
        {"93a.0.1.945", true},
        {"99999999999999999999999", true},
        // Each field as atoi reads it: leading blanks, then a sign.
        {" 95.0.0.1", true},
        {"\t\n\v\f\r 95", true},
        {"+95", true},
        {"93.+1", true},
        {"93. 0.1.945", true},
        {"-95", false},
        {"93.-1.5", false},
        {"+ 95", false},
        {" ", false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(Config::Impl::isNewerThanBuildVersion(tc.version), tc.newer) << tc.version;
    }
    // A long text is compared by its fields, never cut.
    EXPECT_TRUE(Config::Impl::isNewerThanBuildVersion(std::string(5000, '.') + "94"));
}

class UpdateCheck : public ConfigTest, public ::testing::WithParamInterface<bool> {
protected:
    // Writes the file with the two cache keys, reads it and returns the tree written back.
    boost::property_tree::ptree run(const std::string& version, const std::string& updated)
    {
        const bool protectedForm = GetParam();
        // The cache pair drives the check, encryptClientConfig keeps the file in the form under
        // test, and "keep" is an unrelated key that must survive the rewrite.
        const std::string json = std::string(R"({"clientConfig":{"encryptClientConfig":")") +
                                 (protectedForm ? "true" : "false") +
                                 R"("},"cache":{"newClientVer":")" + version +
                                 R"(","lastClientUpdated":")" + updated + R"("},"keep":"me"})";
        m_tree.writeClientConfig(json, protectedForm);
        fs::create_directories(m_tree.dataFolder());
        // An installer in the data folder, so each test can see whether the check deletes it.
        ktTest::writeAll(installer(), "msi");
        if (!protectedForm) {
            // 0640 on the plain file; the check after the read shows the rewrite kept the file's
            // permissions.
            fs::permissions(m_tree.configFilePath(), fs::perms(0640));
        }
        EXPECT_TRUE(located().readClientConfig());
        if (!protectedForm) {
            EXPECT_EQ(fs::status(m_tree.configFilePath()).permissions(), fs::perms(0640));
        }
        // The rewrite keeps the form it read: .enc exists only in the protected run.
        EXPECT_EQ(fs::exists(m_tree.configFilePath() + ".enc"), protectedForm);
        return parse(m_tree.readClientConfig(protectedForm));
    }
    std::string installer() const { return m_tree.dataFolder() + "/Merivon.msi"; }
};

TEST_P(UpdateCheck, GotUpdated)
{
    // newClientVer equal to the build's own version with the flag set counts as updated: both keys
    // are reset in the file and in memory, the installer is deleted, and other keys stay.
    const auto tree = run("93.0.1.944", "true");
    EXPECT_TRUE(logHas("Client got updated, send a message to client UI"));
    EXPECT_EQ(tree.get<std::string>("cache.newClientVer"), "");
    EXPECT_EQ(tree.get<std::string>("cache.lastClientUpdated"), "0");
    EXPECT_EQ(tree.get<std::string>("keep"), "me");
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_FALSE(m_config.clientConfig().lastClientUpdated);
    EXPECT_TRUE(m_config.clientConfig().newClientVer.empty());
}

TEST_P(UpdateCheck, NotUpdatedResetsTheFlag)
{
    // A version newer than the build with the flag set counts as not updated: only the flag is
    // reset, and the version and installer stay.
    const auto tree = run("95.0.0.1", "true");
    EXPECT_TRUE(logHas("client didn't update, reset update flag"));
    EXPECT_EQ(tree.get<std::string>("cache.newClientVer"), "95.0.0.1");
    EXPECT_EQ(tree.get<std::string>("cache.lastClientUpdated"), "0");
    EXPECT_TRUE(fs::exists(installer()));
}

TEST_P(UpdateCheck, ABlankBeforeANewerVersionIsNoUpdate)
{
    const auto tree = run(" 95.0.0.1", "true");
    EXPECT_FALSE(logHas("Client got updated"));
    EXPECT_EQ(tree.get<std::string>("cache.newClientVer"), " 95.0.0.1");
    EXPECT_TRUE(fs::exists(installer()));
}

TEST_P(UpdateCheck, NothingToDo)
{
    // With no pending version the flag "true" stays in the file and in memory.
    const auto tree = run("", "true");
    EXPECT_EQ(tree.get<std::string>("cache.lastClientUpdated"), "true");
    EXPECT_TRUE(fs::exists(installer()));
    EXPECT_TRUE(m_config.clientConfig().lastClientUpdated);
}

INSTANTIATE_TEST_SUITE_P(Config, UpdateCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Protected" : "Plain"; });

TEST_F(ConfigTest, AppendKeyWithoutFile)
{
    // With no file the key is not added and no file is created.
    EXPECT_FALSE(located().appendKeyToConfigJson("cache.newClientVer", ""));
    EXPECT_TRUE(logHas("Failed to read ktConfig.json"));
    EXPECT_FALSE(fs::exists(m_tree.configFilePath()));
}

// ---- ktuserconfig.json

TEST_F(ConfigTest, UserConfigIsReadWithTheLocation)
{
    m_tree.writeConfigFile("ktuserconfig.json", R"({"ktUserConfig":{
        "enablePerUserConfig":"true","configLocation":"%APPDATA%\\Kestrani\\Merivon",
        "host":"addon.example","token":"org-key","autoupdate":"false",
        "failClose":{"disable":"true","exclude_qpa":"1"}},
        "cache":{"device_token":"secret-device-token"}})");
    // initConfigLocation also reads ktuserconfig.json: host feeds both the branding and the add-on
    // API, token becomes the org key, and cache.device_token becomes the device token, which must
    // never appear in the log.
    located();
    EXPECT_TRUE(m_config.enablePerUserConfig());
    // The location is kept as wide text, with %APPDATA% left unexpanded.
    EXPECT_EQ(m_config.perUserConfigLocation(), L"%APPDATA%\\Kestrani\\Merivon");
    EXPECT_FALSE(m_config.autoUpdate());
    EXPECT_EQ(m_config.branding().addonManagerHost, "addon.example");
    EXPECT_EQ(m_config.addonManApi()->addonHost(), "addon.example");
    EXPECT_EQ(m_config.branding().orgKey, "org-key");
    EXPECT_EQ(m_config.clientConfig().deviceToken, "secret-device-token");
    EXPECT_TRUE(m_config.failClose().userDisable());
    EXPECT_TRUE(m_config.failClose().userExcludeQpa());
    EXPECT_TRUE(logHas("userconfig failcloseDisable: 1"));
    EXPECT_FALSE(logHas("secret-device-token"));
}

TEST_F(ConfigTest, UserConfigAbsentOrMalformed)
{
    located();
    // Absent user config is logged; per-user config stays off and automatic update on.
    EXPECT_TRUE(logHas("failed to read file " + m_tree.configFolder() + "/ktuserconfig.json"));
    EXPECT_FALSE(m_config.enablePerUserConfig());
    EXPECT_TRUE(m_config.autoUpdate());

    m_tree.writeConfigFile("ktuserconfig.json", "{\"ktUserConfig\":");
    // A parse error is logged but the read still returns true; only the empty file returns false.
    EXPECT_TRUE(m_config.readUserConfig());
    EXPECT_TRUE(logHas("ktuserconfig.json parsing error: "));
    m_tree.writeConfigFile("ktuserconfig.json", "");
    EXPECT_FALSE(m_config.readUserConfig());
}

// ---- devconfig.json

TEST_F(ConfigTest, DevConfigAbsentKeepsDefaults)
{
    // An absent file returns false and leaves the constructor's defaults.
    EXPECT_FALSE(located().readDevConfig());
    EXPECT_TRUE(logHas("failed to read file " + m_tree.configFolder() + "/devconfig.json"));
    EXPECT_TRUE(m_config.devConfig().validatePeerCert);
    EXPECT_TRUE(m_config.devConfig().dtlsFallback);
    EXPECT_EQ(m_config.devConfig().clientConfigExpiryTime, 86400);
}

TEST_F(ConfigTest, DevConfigSizesAbsentAreReset)
{
    m_tree.writeDevConfig(R"({"devConfig":{"tunnelPacketQueueSize":"7",
        "sendTcpBufferSizeInKBs":"8","receiveTcpBufferSizeInKBs":"9","dtlsFallback":"false",
        "clientConfigExpiryTime":"60","validatePeerCert":"false","tunnelPortList":"443"}})");
    ASSERT_TRUE(located().readDevConfig());
    const DevConfigValues& d = m_config.devConfig();
    EXPECT_EQ(d.tunnelPacketQueueSize, 7);
    EXPECT_FALSE(d.dtlsFallback);
    EXPECT_FALSE(d.validatePeerCert);
    EXPECT_TRUE(logHas("devconfig.json turns server certificate validation off"));

    // The second read, with an empty section, shows which fields reset: the three sizes go to 0
    // and dtlsFallback back to true, while clientConfigExpiryTime, validatePeerCert and
    // tunnelPortList keep the first read's values; d is a reference, so it shows the new state.
    m_tree.writeDevConfig(R"({"devConfig":{}})");
    ASSERT_TRUE(m_config.readDevConfig());
    EXPECT_EQ(d.tunnelPacketQueueSize, 0);
    EXPECT_EQ(d.sendTcpBufferSizeInKBs, 0);
    EXPECT_EQ(d.receiveTcpBufferSizeInKBs, 0);
    EXPECT_TRUE(d.dtlsFallback);
    EXPECT_EQ(d.clientConfigExpiryTime, 60);
    EXPECT_FALSE(d.validatePeerCert);
    EXPECT_EQ(d.tunnelPortList, (std::set<std::string>{"443"}));
}

TEST_F(ConfigTest, DevConfigMalformedAndEmpty)
{
    m_tree.writeDevConfig("{\"devConfig\":");
    EXPECT_FALSE(located().readDevConfig());
    EXPECT_TRUE(logHas("failed to read devConfig.json: "));
    m_tree.writeDevConfig("");
    EXPECT_FALSE(m_config.readDevConfig());
    EXPECT_TRUE(logHas("is empty"));
    // Neither failed read turns certificate validation off.
    EXPECT_TRUE(m_config.devConfig().validatePeerCert);
}

TEST_F(ConfigTest, TunnelPortList)
{
    const struct {
        const char* list;
        std::set<std::string> ports;
    } cases[] = {
        {"443,8443,443", {"443", "8443"}},
        {"443, 8443", {"443", " 8443"}},
        {"443,,80", {"", "443", "80"}},
        {",443,", {"", "443"}},
        {"", {"", "443"}}, // an empty list leaves the set as it was
    };
    // The cases run in order on one Config: a non-empty list replaces the set, split at commas
    // with no trimming, so " 8443" keeps its blank, and empty pieces kept as ""; the last case
    // relies on the fourth's result.
    located();
    for (const auto& tc : cases) {
        m_tree.writeDevConfig(std::string(R"({"devConfig":{"tunnelPortList":")") + tc.list +
                              "\"}}");
        ASSERT_TRUE(m_config.readDevConfig());
        EXPECT_EQ(m_config.devConfig().tunnelPortList, tc.ports) << tc.list;
    }
}

// ---- fail-close

TEST(FailCloseConfig, TruthTable)
{
    const struct {
        const char* policy;
        const char* user;
        bool enabled;
    } cases[] = {
        {"false", "false", false}, {"true", "false", true}, {"true", "true", false},
        {"false", "true", false},  {"true", "yes", true},   {"yes", "false", false},
    };
    for (const auto& tc : cases) {
        // A new FailCloseConfig per case. Fail-close is on only when the policy is "true" and the
        // user's disable is not "true": "yes" counts as neither, so ("true","yes") is on and
        // ("yes","false") is off.
        FailCloseConfig failClose;
        EXPECT_TRUE(
            failClose.readConfig(parse(std::string(R"({"failClose":{"fail_close":")") + tc.policy +
                                       R"(","exclude_qpa":"1","notification":"0",)"
                                       R"("captive_portal_timeout":"30"}})")));
        boost::property_tree::wptree user;
        // The user config is a wide tree, so the narrow case text is widened.
        user.put(L"ktUserConfig.failClose.disable", ktPlatform::toWide(tc.user));
        user.put(L"ktUserConfig.failClose.exclude_qpa", L"true");
        EXPECT_TRUE(failClose.readUserConfig(user));
        EXPECT_EQ(failClose.isFailCloseEnabled(), tc.enabled) << tc.policy << " " << tc.user;
        // The other policy keys read the same in every case: exclude_qpa "1" is on, notification
        // "0" off, timeout 30.
        EXPECT_TRUE(failClose.excludeQpa());
        EXPECT_FALSE(failClose.notification());
        EXPECT_EQ(failClose.captivePortalTimeout(), 30);
        EXPECT_TRUE(failClose.userExcludeQpa());
    }
}

// ---- identity provider

TEST_F(ConfigTest, IdentityProvider)
{
    const struct {
        const char* json; // nullptr: no file
        bool loaded;
        const char* domain;
        const char* tenant;
        bool requestEmail;
        const char* logged;
    } cases[] = {
        {nullptr, false, "", "", false, "failed to read ktidpconfig.json file, "},
        {"", false, "", "", false, "is empty"},
        {"{\"serviceProvider\":", true, "", "", false, "ktidpconfig.json parsing error: "},
        {R"({"serviceProvider":{"domain":"a","tenant":"t"}})", true, "", "t", false,
         "idpconfig has service provider domain name empty"},
        {R"({"serviceProvider":{"domain":"ab.example"},"requestEmail":"true"})", true, "ab.example",
         "", true, "idpconfig has service provider tenant name empty"},
    };
    located();
    // A parse error still counts as loaded, while a missing or empty file does not; a domain of
    // "a" is dropped and logged as empty, while "ab.example" is kept.
    for (const auto& tc : cases) {
        ktTest::clearLog();
        // Removed before each case so the nullptr case really has no file; each case reads with a
        // new idpConfig at the tree's location.
        fs::remove(m_tree.configFolder() + "/ktidpconfig.json");
        if (tc.json != nullptr) {
            m_tree.writeIdpConfig(tc.json);
        }
        idpConfig idp;
        idp.m_location = m_config.m_configLocation;
        EXPECT_EQ(idp.readIdpConfig(), tc.loaded) << tc.logged;
        EXPECT_EQ(idp.m_domain, tc.domain);
        EXPECT_EQ(idp.m_tenant, tc.tenant);
        EXPECT_EQ(idp.m_requestEmail, tc.requestEmail);
        EXPECT_TRUE(logHas(tc.logged)) << tc.logged;
    }
}

// ---- device information

TEST_F(ConfigTest, DeviceInformationFromTheRegistry)
{
    const std::string sysInfo = "SYSTEM\\CurrentControlSet\\Control\\SystemInformation";
    m_tree.setRegistryValue(true, sysInfo, "SystemManufacturer", "Maker 64");
    // The model is 300 characters in both views, so neither read fits and the model stays empty.
    m_tree.setRegistryValue(false, sysInfo, "SystemProductName", std::string(300, 'm'));
    m_tree.setRegistryValue(true, sysInfo, "SystemProductName", std::string(300, 'm'));
    m_tree.setRegistryValue(false, "SOFTWARE\\Kestrani\\Provisioning", "ktdeviceuid", "uid-1");
    m_tree.setRegistryValue(true, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ReleaseId",
                            "2009");
    deviceInfo info;
    getDeviceInfo(info);
    EXPECT_EQ(info.m_osName, "Windows");
    // On 10.0 the ReleaseId is appended in parentheses; on 6.3 in the next test it is left out.
    EXPECT_EQ(info.m_osVersion, "10.0 (2009)");
    EXPECT_EQ(info.m_manufacturer, "Maker 64"); // the 64-bit view after the 32-bit one
    EXPECT_TRUE(logHas("Device Make: Maker 64"));
    EXPECT_EQ(info.m_model, ""); // longer than the room: refused, not cut
    EXPECT_TRUE(logHas("Failed to get Hardware model from registry, error 234"));
    EXPECT_EQ(info.m_deviceUid, "uid-1");
    EXPECT_TRUE(logHas("DeviceId, ktDeviceUid: [uid-1]"));
    // No MDM device ID is written here, so the management ID stays empty.
    EXPECT_EQ(info.m_managementId, "");
    EXPECT_TRUE(logHas("managementID is empty"));
    std::string host;
    ASSERT_TRUE(getComputerName(host));
    EXPECT_EQ(info.m_hostName, host);
}

TEST_F(ConfigTest, DeviceInformationOnAnOlderServer)
{
    m_tree.setOs("6.3", "server");
    m_tree.setRegistryValue(true, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ReleaseId",
                            "2009");
    // The MDM DeviceClientId becomes the management ID.
    m_tree.setRegistryValue(false, "SOFTWARE\\Microsoft\\Provisioning\\OMADM\\MDMDeviceID",
                            "DeviceClientId", "mdm-7");
    deviceInfo info;
    getDeviceInfo(info);
    EXPECT_EQ(info.m_osName, "Windows Server");
    EXPECT_EQ(info.m_osVersion, "6.3");
    EXPECT_EQ(info.m_managementId, "mdm-7");
    // No manufacturer is written here; the failed read is logged and the rest of the device data
    // is still read.
    EXPECT_TRUE(logHas("Failed to get device vendor from registry, error 2"));
    EXPECT_TRUE(logHas("ktdeviceuid is empty"));
}

// ---- the whole load

TEST_F(ConfigTest, InitRunsTheBuiltStepsInOrder)
{
    // Developer mode plus validatePeerCert off; TearDown turns validation back on.
    m_tree.writeDevConfig(R"({"devConfig":{"useDevConfig":"true","validatePeerCert":"false"}})");
    // No digest: only the developer mode read before it lets this file through.
    m_tree.writeClientConfig(R"({"clientConfig":{"priority":"3"}})", false, false);
    m_tree.writeIdpConfig(R"({"serviceProvider":{"tenant":"idp-t"}})");
    m_tree.writeBranding(ClientTree::brandingJson());
    ASSERT_TRUE(m_config.init());
    EXPECT_EQ(m_config.clientConfig().priority, 3);
    // Developer mode also makes the steering config skip its integrity check.
    EXPECT_TRUE(m_config.steeringConfig()->skipIntegrityCheck());
    EXPECT_FALSE(validatePeerCert());
    EXPECT_TRUE(m_config.idp().m_loaded);
    EXPECT_EQ(m_config.idp().m_tenant, "idp-t");
    EXPECT_EQ(m_config.idp().m_location, m_config.m_configLocation);
    EXPECT_FALSE(m_config.device().m_osName.empty());
    EXPECT_NE(httpUserAgent().find(";Kestrani Merivon 93.0.1.944;"), std::string::npos);
    const std::string log = ktTest::logText();
    const auto dev = log.find("devconfig.json turns the integrity checks off");
    const auto agent = log.find("Windows NT 10.0;Kestrani Merivon");
    const auto idp = log.find("idpconfig has service provider tenant name idp-t");
    ASSERT_NE(dev, std::string::npos);
    ASSERT_NE(agent, std::string::npos);
    ASSERT_NE(idp, std::string::npos);
    // The log fixes the order: location, device data, devconfig.json, user agent, then the
    // identity provider.
    EXPECT_LT(log.find("tenant config location"), log.find("managementID is empty"));
    EXPECT_LT(log.find("managementID is empty"), dev);
    EXPECT_LT(dev, agent);
    EXPECT_LT(agent, idp);
}

TEST_F(ConfigTest, InitWithoutAnActiveSessionFailsAfterTheReaders)
{
    ktTest::TempDir noSessions;
    // An empty sessions folder means no active session.
    ktTest::ScopedEnv sessions("KTDIAG_SESSIONS_DIR", noSessions.path());
    m_tree.writeClientConfig(R"({"clientConfig":{"priority":"3"}})");
    m_tree.writeIdpConfig(R"({"serviceProvider":{"tenant":"idp-t"}})");
    // init fails, but only after the readers ran: the priority, the identity provider and the user
    // agent are all in place.
    EXPECT_FALSE(m_config.init());
    EXPECT_EQ(m_config.clientConfig().priority, 3);
    EXPECT_TRUE(m_config.idp().m_loaded);
    // rfind from position 0 is a prefix test: the agent starts with the OS part and the build
    // name.
    EXPECT_EQ(httpUserAgent().rfind("Windows NT 10.0;Kestrani Merivon 93.0.1.944;", 0), 0u);
}

TEST_F(ConfigTest, InitWithoutClientConfigStillBuildsTheUserAgent)
{
    setHttpUserAgent("unchanged");
    m_tree.writeBranding(ClientTree::brandingJson());
    // No ktconfig.json: init still succeeds, leaves validation on and builds the agent, but the
    // identity provider stays unloaded.
    EXPECT_TRUE(m_config.init());
    EXPECT_TRUE(validatePeerCert());
    EXPECT_EQ(httpUserAgent().rfind("Windows NT 10.0;Kestrani Merivon 93.0.1.944;", 0), 0u);
    EXPECT_FALSE(m_config.idp().m_loaded);
}
