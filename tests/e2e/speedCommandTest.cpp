// -g and -r run as the real binary: the argument grammar, the timed request against the
// local origin, and the packet action the fake service receives around it.

#include "ktTest/clientTree.h"
#include "ktTest/connectProxy.h"
#include "ktTest/fakeService.h"
#include "ktTest/httpsOrigin.h"
#include "ktTest/runner.h"
#include "ktTest/testPki.h"

#include "expectedUsage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ktTest::FakeItems;
using ktTest::HttpReply;

namespace {

// Wraps each argument in brackets and joins them, so a failure message shows where one argument
// ends and the next begins: {"-g", "upload", "-s", "1mb"} becomes "[-g][upload][-s][1mb]", and an
// empty argument still shows as "[]".
std::string label(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& a : args) {
        text += "[" + a + "]";
    }
    return text;
}

// The eight timing lines, as a pattern.
const std::string kTimings = "NameLookupTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "ConnectTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "AppConnectTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "PretransferTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "StarttransferTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "TotalTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "RedirectTime: [0-9]+\\.[0-9]{4} seconds\n"
                             "DownloadSpeed: [0-9]+\\.[0-9]{2} bytes/sec \n";

// What a speed test that succeeded prints, as a pattern: the throughput is never empty.
std::string succeeded(const std::string& direction, const std::string& size)
{
    // Used with std::regex_match, so the pattern must cover the whole of stdout; direction and
    // size go in unescaped, which holds for the plain words and sizes the tests pass. The
    // throughput accepts digits, dots, "e" and "+", so a value printed as 1.2e+03 still matches,
    // and the unit is Mbps or Kbps.
    return "Speed Test in progress...\n" + direction +
           " Speed Test successful for file size = " + size +
           ".\nResult: \nThroughput = [0-9.e+]+ [MK]bps\nTime Elapsed = .+\\.\n";
}

// The items the fake service must receive when a mode is set, compared as a whole map, so an extra
// or missing item fails the row. sessionID "3" matches KTDIAG_SESSION_ID in env(); LatencyRequests
// expects action "1" for tunnel, "3" for bypass and "4" for tunnelbypass.
FakeItems setItems(const std::string& action)
{
    return {{"pktAction", action},
            {"clientName", "ktDiag"},
            {"sessionID", "3"},
            {"ktdiagEnable", "true"}};
}

// The message that must follow every set: action "0", the UI client's name and the flag off, under
// the same session as the set.
const FakeItems kClear = {{"pktAction", "0"},
                          {"clientName", "ktClientUI"},
                          {"sessionID", "3"},
                          {"ktdiagEnable", "false"}};

// gtest builds a new fixture for each test, so every test starts with its own client tree, fake
// service, origins and closed port, and its request counts and message log begin empty.
class SpeedCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ktTest::TestPki::instance();
        // The public folder must exist before expectedUsage reads from it, since the usage text is
        // derived from that folder.
        fs::create_directories(m_client.tree().publicFolder());
        m_usage = ktTest::expectedUsage(m_client.tree().publicFolder());
        m_fake.setReplier(ktTest::plausibleReply);
        // A default body for m_origin; tests that time a transfer set a body of the size they ask
        // for.
        m_origin.setReply(HttpReply::make("HTTP/1.1 200 OK", std::string(5000, 'b')));
        m_missing.setReply(HttpReply::make("HTTP/1.1 404 Not Found", "gone"));
    }

    // The environment each run() passes to the binary: the service port sends every packet-action
    // message to m_fake, and the session ID is the one setItems and kClear expect.
    std::map<std::string, std::optional<std::string>> env() const
    {
        return {{"KTDIAG_SERVICE_PORT", std::to_string(m_fake.port())},
                {"KTDIAG_SESSION_ID", "3"},
                // No settings: no system proxy for the speed test.
                {"KTDIAG_PROXY_SETTINGS_FILE", m_client.tree().root() + "/no-proxy-settings"}};
    }

    // The exact stdout for a refused argument. With the default reason of one blank, invalid("-x")
    // gives "Invalid argument: -x," then two blanks, a blank line and the usage text;
    // LatencyArguments passes the scheme message as the reason instead.
    std::string invalid(const std::string& argument, const std::string& reason = " ") const
    {
        return "Invalid argument: " + argument + ", " + reason + "\n\n" + m_usage;
    }

    ktTest::RunResult run(const std::vector<std::string>& args) const
    {
        // Each call starts the binary afresh; only the fake service's counters and the origins'
        // request logs carry over between calls within a test.
        return ktTest::runKtdiag(args, env());
    }

    // The branding names the speed-test host: 127.0.0.1 on port.
    void setSpeedTestHost(std::uint16_t port)
    {
        m_client.writeConfigFile("ktbranding.json",
                                 R"({"UserKey":"uk","OrgKey":"ok","OrgName":"Org",)"
                                 R"("AddonManagerHost":")" +
                                     m_closed.address() + R"(","AddonCheckerHost":"127.0.0.1:)" +
                                     std::to_string(port) + "\"}");
    }

    ktTest::ClientTree m_client;
    ktTest::ClearProxyEnv m_noProxy;
    ktTest::FakeService m_fake;
    ktTest::HttpsOrigin m_origin;
    ktTest::HttpsOrigin m_missing;
    // Serves the row without a scheme in LatencyRequests, which expects exactly one request here,
    // at "/plain".
    ktTest::HttpsOrigin m_plain{{false, ktTest::CertKind::good, false}};
    // Its certificate is of the root-issued kind, yet the latency row against it must still print
    // the timings.
    ktTest::HttpsOrigin m_rootIssued{{true, ktTest::CertKind::rootIssued, false}};
    // Latency rows aimed at this address expect "latency test failed".
    ktTest::ClosedPort m_closed;
    // Filled in SetUp and appended by invalid() to every refusal.
    std::string m_usage;
};

} // namespace

TEST_F(SpeedCommandTest, SpeedTestArguments)
{
    struct Row {
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    // No speed-test host is configured here: an accepted command line fails the test.
    const std::string inProgress = "Speed Test in progress...\n";
    // Casing counts: "Upload" and "1MB" are refused, as is the size "5mb", while "1mb" and "100mb"
    // pass. A trailing extra argument is reported as "-g" and is the only row exiting with 1.
    // "-sz" is taken as the size flag. The last two rows pass the grammar and then fail, as no
    // host is configured.
    const Row rows[] = {
        {{"-g", "Upload", "-s", "1mb"}, invalid("Upload"), 0},
        {{"-g", "upload", "-x", "1mb"}, invalid("-x"), 0},
        {{"-g", "upload", "s", "1mb"}, invalid("s"), 0},
        {{"-g", "upload", "-", "1mb"}, invalid("-"), 0},
        {{"-g", "upload", "-s", "5mb"}, invalid("5mb"), 0},
        {{"-g", "download", "-s", "1MB"}, invalid("1MB"), 0},
        {{"-g", "upload", "-s", "1mb", "x"}, invalid("-g"), 1},
        {{"-g", "upload", "-sz", "1mb"},
         inProgress + "Failed to perform upload Speed Test for file size = 1mb.\n",
         0},
        {{"-g", "download", "-s", "100mb"},
         inProgress + "Failed to perform download Speed Test for file size = 100mb.\n",
         0},
    };
    for (const Row& row : rows) {
        const ktTest::RunResult r = run(row.args);
        // stderr is attached because a refused argument still exits 0, so only stdout tells most
        // rows apart.
        EXPECT_EQ(r.exitCode, row.code) << label(row.args) << "\n" << r.err;
        EXPECT_EQ(r.out, row.out) << label(row.args);
    }
    // -g never contacts the service, and m_origin's port is written nowhere in this test, so it
    // sees no request.
    EXPECT_EQ(m_fake.connections(), 0);
    EXPECT_TRUE(m_origin.requests().empty());
}

TEST_F(SpeedCommandTest, SpeedTestAgainstTheConfiguredHost)
{
    setSpeedTestHost(m_origin.port());
    // A body of exactly 1048576 bytes is what a 1mb download must receive to succeed; the next
    // test shows a "hello" body making the same command fail.
    m_origin.setReply(HttpReply::make("HTTP/1.1 200 OK", std::string(1048576, 'd')));
    // The origin's port is named only by the branding file: a request there shows the host
    // was taken from it.
    const ktTest::RunResult r = run({"-g", "download", "-s", "1mb"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(succeeded("download", "1mb")))) << r.out;
    // One request, with no retry or probe; its target is "/downloadsize=" followed by the size as
    // typed, with nothing between.
    ASSERT_EQ(m_origin.requests().size(), 1u);
    EXPECT_EQ(m_origin.requests()[0].target, "/downloadsize=1mb");
}

TEST_F(SpeedCommandTest, ASpeedTestThatMovedLessThanThePayloadFails)
{
    // Answers of 200 all the same: a short body, an upload the server stopped reading.
    ktTest::HttpsOrigin::Options stopsReading;
    // The origin answers after 65536 body bytes (64 * 1024) and stops reading, while the 10mb
    // upload is far larger.
    stopsReading.answerAfterBodyBytes = 64 * 1024;
    struct Row {
        std::vector<std::string> args;
        ktTest::HttpsOrigin::Options options;
        std::string body;
        std::string out;
    };
    const Row rows[] = {
        {{"-g", "download", "-s", "1mb"},
         {},
         "hello",
         "Speed Test in progress...\nFailed to perform download Speed Test for file size = 1mb.\n"},
        // Far more than the two ends' buffers hold, so the tool cannot have sent it all.
        {{"-g", "upload", "-s", "10mb"},
         stopsReading,
         "{}",
         "Speed Test in progress...\nFailed to perform upload Speed Test for file size = 10mb.\n"},
    };
    for (const Row& row : rows) {
        // Each row builds its own origin from its own options, so stopsReading applies only to the
        // upload row and each row's request count starts at zero.
        ktTest::HttpsOrigin origin(row.options);
        origin.setReply(HttpReply::make("HTTP/1.1 200 OK", row.body));
        setSpeedTestHost(origin.port());
        const ktTest::RunResult r = run(row.args);
        // A failed transfer still exits 0; the failure shows only on stdout.
        EXPECT_EQ(r.exitCode, 0) << label(row.args) << "\n" << r.err;
        EXPECT_EQ(r.out, row.out) << label(row.args);
        // Exactly one request in either case, so a short transfer is not retried.
        EXPECT_EQ(origin.requests().size(), 1u) << label(row.args);
    }
}

TEST_F(SpeedCommandTest, AnUploadKeepsItsBodyThroughARedirect)
{
    setSpeedTestHost(m_origin.port());
    // Only the first upload target gets the 302 to /taken; every other target, /taken included,
    // answers 200 with "{}", so the run ends after two requests.
    m_origin.setHandler([](const ktTest::HttpRequestRecord& request) {
        if (request.target == "/uploadsize=1mb") {
            return HttpReply::make("HTTP/1.1 302 Found", "", {"Location: /taken"});
        }
        return HttpReply::make("HTTP/1.1 200 OK", "{}");
    });
    const ktTest::RunResult r = run({"-g", "upload", "-s", "1mb"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(succeeded("upload", "1mb")))) << r.out;
    const auto requests = m_origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/taken");
    // After the 302 the request is still a POST carrying the full 1048576-byte body, and
    // find_first_not_of('\0') finding nothing means every byte of it is zero.
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body.size(), 1048576u);
    EXPECT_EQ(requests[1].body.find_first_not_of('\0'), std::string::npos);
}

TEST_F(SpeedCommandTest, ARedirectLoopEndsWithTheCommandsFailure)
{
    struct Row {
        std::vector<std::string> args; // "{url}" stands for the looping origin's URL
        std::string target;
        std::string out;
        std::size_t requests; // the first and every redirect followed
    };
    // The -g rows expect 11 requests, the first plus ten redirects followed, then the failure
    // line; the -r row stops at its first answer.
    const Row rows[] = {
        {{"-g", "upload", "-s", "1mb"},
         "/uploadsize=1mb",
         "Speed Test in progress...\nFailed to perform upload Speed Test for file size = 1mb.\n",
         11},
        {{"-g", "download", "-s", "1mb"},
         "/downloadsize=1mb",
         "Speed Test in progress...\nFailed to perform download Speed Test for file size = 1mb.\n",
         11},
        // The timed request follows none: the redirect is its answer, whose body it refuses.
        {{"-r", "{url}"}, "/loop", "latency test failed\n", 1},
    };
    // 307 and 302 differ in whether a POST may turn into a GET; the loop must end the same way
    // under both.
    const char* const statusLines[] = {"HTTP/1.1 307 Temporary Redirect", "HTTP/1.1 302 Found"};
    for (const char* statusLine : statusLines) {
        for (const Row& row : rows) {
            // A fresh origin for each status and row, so the request count covers only that run.
            ktTest::HttpsOrigin origin;
            setSpeedTestHost(origin.port());
            // To itself, without end; past 50 it gives up, so a tool without a bound still
            // ends.
            std::atomic<int> seen{0};
            origin.setHandler([&](const ktTest::HttpRequestRecord& request) {
                // seen counts every request this origin answers; from the 51st on it answers 404,
                // which ends the loop.
                if (++seen > 50) {
                    return HttpReply::make("HTTP/1.1 404 Not Found");
                }
                // Location repeats the request's own target, so every answer points back at the
                // same path.
                return HttpReply::make(statusLine, "moved", {"Location: " + request.target});
            });
            std::vector<std::string> args = row.args;
            // Only the -r row holds "{url}"; std::replace swaps it for the origin's full URL for
            // that row's target, and the -g rows pass through unchanged.
            std::replace(args.begin(), args.end(), std::string("{url}"), origin.url(row.target));
            const std::string name = label(args) + " " + statusLine;
            const ktTest::RunResult r = run(args);
            EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.err;
            EXPECT_EQ(r.out, row.out) << name;
            EXPECT_EQ(origin.requests().size(), row.requests) << name;
        }
    }
}

TEST_F(SpeedCommandTest, LatencyArguments)
{
    const std::string url = m_origin.url("/");
    const std::string onlyHttp = "Only http and https URLs are supported";
    // Every malformed line prints only the usage: a missing URL or mode value, an unknown flag, an
    // unknown mode (modes are case-sensitive, so "Tunnel" too), or an extra argument. A scheme
    // other than http or https is refused with the URL named, even with a mode, and with one slash
    // or three after the colon.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"-r"}, m_usage},
        {{"-r", url, "-m"}, m_usage},
        {{"-r", url, "-x", "tunnel"}, m_usage},
        {{"-r", url, "-m", "fast"}, m_usage},
        {{"-r", url, "-m", "Tunnel"}, m_usage},
        {{"-r", url, "extra", "-m", "tunnel"}, m_usage},
        {{"-r", "ftp://127.0.0.1:1/x"}, invalid("ftp://127.0.0.1:1/x", onlyHttp)},
        {{"-r", "file:///etc/hostname", "-m", "tunnel"}, invalid("file:///etc/hostname", onlyHttp)},
        {{"-r", "file:/etc/hostname"}, invalid("file:/etc/hostname", onlyHttp)},
        {{"-r", "gopher:/127.0.0.1:1/x"}, invalid("gopher:/127.0.0.1:1/x", onlyHttp)},
    };
    for (const auto& [args, out] : rows) {
        const ktTest::RunResult r = run(args);
        EXPECT_EQ(r.exitCode, 0) << label(args) << "\n" << r.err;
        EXPECT_EQ(r.out, out) << label(args);
    }
    // Every row is refused before any request, so neither the service nor the origin is reached.
    EXPECT_EQ(m_fake.connections(), 0);
    EXPECT_TRUE(m_origin.requests().empty());
}

TEST_F(SpeedCommandTest, LatencyRequests)
{
    struct Row {
        std::vector<std::string> args;
        std::string out; // a pattern
        std::vector<FakeItems> sent;
    };
    const std::string good = m_origin.url("/page");
    // Without a scheme a URL is taken as http, whatever its host name looks like.
    const std::string noScheme = "127.0.0.1:" + std::to_string(m_plain.port()) + "/plain";
    // A machine root's leaf, sent alone, as an inspecting proxy would send it.
    const std::string rootIssued = m_rootIssued.url("/page");
    const std::string missing = m_missing.url("/missing");
    const std::string closed = "https://" + m_closed.address() + "/";
    const std::string set = "Packet action set correctly\n";
    const std::string unset = "Packet action unset correctly\n";
    const std::string failed = "latency test failed\n";
    // A 404 from m_missing fails the measurement just as an unanswered address does; each row with
    // a mode sends a set and then kClear.
    const Row rows[] = {
        {{"-r", good}, kTimings, {}},
        {{"-r", noScheme}, kTimings, {}},
        {{"-r", rootIssued}, kTimings, {}},
        {{"-r", missing}, failed, {}},
        {{"-r", closed}, failed, {}},
        {{"-r", good, "-m", "tunnel"}, set + kTimings + unset, {setItems("1"), kClear}},
        {{"-r", good, "-m", "bypass"}, set + kTimings + unset, {setItems("3"), kClear}},
        // A failed request still clears the action it set.
        {{"-r", closed, "-m", "bypass"}, set + failed + unset, {setItems("3"), kClear}},
        {{"-r", missing, "-m", "tunnelbypass"}, set + failed + unset, {setItems("4"), kClear}},
    };
    for (const Row& row : rows) {
        // The fake's message log grows over the whole test, so this row's messages are those from
        // index before onward.
        const int before = static_cast<int>(m_fake.messages().size());
        const ktTest::RunResult r = run(row.args);
        EXPECT_EQ(r.exitCode, 0) << label(row.args) << "\n" << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << label(row.args) << "\n"
                                                                  << r.out;
        if (!row.sent.empty()) {
            // The clear is the last message; waiting until the tool's connection closes makes sure
            // it arrived before the log is read. Rows without a mode open no connection and skip
            // the wait.
            EXPECT_TRUE(m_fake.waitForClientGone(5s)) << label(row.args);
        }
        const auto messages = m_fake.messages();
        ASSERT_EQ(messages.size() - before, row.sent.size()) << label(row.args);
        for (std::size_t i = 0; i < row.sent.size(); ++i) {
            // The set and the clear both go as message id 161; only their items tell them apart.
            EXPECT_EQ(messages[before + i].id, 161) << label(row.args);
            EXPECT_EQ(messages[before + i].items, row.sent[i]) << label(row.args);
        }
    }
    // Only the commands with a mode connected.
    EXPECT_EQ(m_fake.connections(), 4);
    ASSERT_EQ(m_plain.requests().size(), 1u);
    // The scheme-less URL reached the plain origin with its path intact.
    EXPECT_EQ(m_plain.requests()[0].target, "/plain");
    EXPECT_EQ(m_rootIssued.requests().size(), 1u);
}

TEST_F(SpeedCommandTest, NoServiceStillMeasures)
{
    // Unlike env(), the service port is the closed one and no proxy settings file is named.
    const std::map<std::string, std::optional<std::string>> noService = {
        {"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())}, {"KTDIAG_SESSION_ID", "3"}};
    const auto began = std::chrono::steady_clock::now();
    const ktTest::RunResult r =
        ktTest::runKtdiag({"-r", m_origin.url("/"), "-m", "tunnel"}, noService);
    // The failed sends must not hold up the run: the whole command stays under 15 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Three failed sends, the request all the same, then the clear, which fails too.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Failed to set packet action\n" + kTimings +
                                                   "Failed to set packet action\n")))
        << r.out;
}
