// The timed transfers of the speed test against the local origin, and the texts of its
// result.

#include "ktDownloader/ktHTTPClient.h"

#include "ktTest/connectProxy.h"
#include "ktTest/httpResult.h"
#include "ktTest/httpsOrigin.h"
#include "ktTest/sharedSetUp.h"
#include "ktTest/testLog.h"
#include "ktTest/testPki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using ktTest::HttpReply;
using ktTest::HttpsOrigin;

class NetEnvironment : public ktTest::SharedSetUp {
public:
    void setUp() override
    {
        // The ClearProxyEnv object is kept for the whole run and is dropped only when TearDown
        // resets the member.
        m_noProxy = std::make_unique<ktTest::ClearProxyEnv>();
        // TestPki::instance() is called for its effect alone, once for the process; its result is
        // discarded.
        ktTest::TestPki::instance();
        ktTest::clearLog();
    }
    void TearDown() override { m_noProxy.reset(); }

private:
    std::unique_ptr<ktTest::ClearProxyEnv> m_noProxy;
};

// Google Test takes ownership of the environment it is given; the pointer exists only so the
// registration runs during static initialisation.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// Pairs owned bytes with a TransferBuffer that points into them. A copied Buffer would keep tb
// pointing at the source's storage, so each one is used only in place. With a capacity of 0,
// tb.size is 0, which these tests use for an empty upload or a reply with no room.
struct Buffer {
    explicit Buffer(std::uint32_t capacity, char fill = '\0') : bytes(capacity, fill)
    {
        tb.data = bytes.data();
        tb.size = capacity;
    }
    std::vector<char> bytes;
    TransferBuffer tb;
};

// 1048576 is 2^20, the byte count the URLs name as 1mb and the upload reply echoes as
// "received":1048576.
constexpr std::uint32_t kSize = 1048576;

// The text starts as "stale" so that a formatter which writes nothing shows up: the 0 and negative
// cases expect an empty string, not "stale".
std::string speedText(double speed)
{
    SpeedTestResult r;
    r.speed = speed;
    std::string text = "stale";
    formatSpeed(r, text);
    return text;
}

// Same "stale" guard as speedText, for formatDuration on elapsedMs.
std::string durationText(std::uint64_t ms)
{
    SpeedTestResult r;
    r.elapsedMs = ms;
    std::string text = "stale";
    formatDuration(r, text);
    return text;
}

} // namespace

TEST(SpeedTestText, Speed)
{
    // The speed is multiplied by 8 into bits. For example, 1562500 × 8 = 12,500,000 gives "12.5
    // Mbps". 125000 × 8 is exactly 1,000,000 and stays "1000 Kbps", while 125001 crosses into
    // Mbps. Zero and negative speeds give no text.
    const std::pair<double, std::string> cases[] = {
        {1562500, "12.5 Mbps"},
        {12345678, "98.77 Mbps"},
        {125000, "1000 Kbps"},
        {125001, "1 Mbps"},
        {100000, "800 Kbps"},
        {1, "0.008 Kbps"},
        {0, ""},
        {-5, ""},
    };
    for (const auto& [speed, text] : cases) {
        EXPECT_EQ(speedText(speed), text) << speed;
    }
}

TEST(SpeedTestText, Duration)
{
    // The remainder under a second reads "ms" after a larger unit, while under one second the
    // value reads "Milliseconds". A whole count ends in a trailing space, as 2000 gives "2 Seconds
    // ". Hours are the largest unit, so 90000000 ms is "25 Hours ".
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, ""},
        {1, "1 Milliseconds"},
        {250, "250 Milliseconds"},
        {999, "999 Milliseconds"},
        {1000, "1 Second "},
        {1001, "1 Second 1 ms"},
        {2000, "2 Seconds "},
        {61500, "1 Min 1 Second 500 ms"},
        {120000, "2 Mins "},
        {3600000, "1 Hour "},
        {3601001, "1 Hour 1 Second 1 ms"},
        {7325000, "2 Hours 2 Mins 5 Seconds "},
        {90000000, "25 Hours "},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(durationText(ms), text) << ms;
    }
}

TEST(SpeedTransfer, DownloadOfExactSizeFillsTheResult)
{
    HttpsOrigin origin;
    // The header values carry extra spaces; the expectations below require "ams1" with them
    // trimmed.
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", std::string(kSize, 'd'),
                                    {"x-kt-hostpop:  ams1 ", "x-kt-hostname: node-7.example"}));
    Buffer upload(0);
    Buffer download(kSize);
    SpeedTestResult result;
    ASSERT_EQ(KTHTTPClient::measureTransfer(origin.url("/downloadsize=1mb"), 2, upload.tb,
                                            download.tb, &result, ktProxyParams{}, ""),
              HttpResult::ok);
    // The body exactly fills the 1 MiB buffer, which is accepted; one byte more is refused in the
    // next test.
    EXPECT_EQ(download.tb.length, kSize);
    EXPECT_TRUE(
        std::all_of(download.bytes.begin(), download.bytes.end(), [](char c) { return c == 'd'; }));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].method, "GET");
    EXPECT_EQ(result.hostPop, "ams1");
    EXPECT_EQ(result.hostName, "node-7.example");
    EXPECT_EQ(result.localIp, "127.0.0.1");
    EXPECT_EQ(result.remoteIp, "127.0.0.1");
    EXPECT_EQ(result.remotePort, origin.port());
    EXPECT_GT(result.localPort, 0);
    // Both ends are on loopback, so only the ports tell the local side from the origin's.
    EXPECT_NE(result.localPort, result.remotePort);
    EXPECT_GT(result.speed, 0.0);
    EXPECT_EQ(result.bytesMoved, kSize);
}

TEST(SpeedTransfer, OneByteTooManyFailsTheDownload)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", std::string(kSize + 1, 'd')));
    Buffer upload(0);
    Buffer download(kSize);
    SpeedTestResult result;
    // The log is cleared first, so logHas sees only this transfer's lines.
    ktTest::clearLog();
    EXPECT_EQ(KTHTTPClient::measureTransfer(origin.url("/downloadsize=1mb"), 2, upload.tb,
                                            download.tb, &result, ktProxyParams{}, ""),
              HttpResult::bodyRefused);
    // A refused body leaves no partial length and no elapsed time in the result.
    EXPECT_EQ(download.tb.length, 0u);
    EXPECT_EQ(result.elapsedMs, 0u);
    EXPECT_TRUE(ktTest::logHas("Input buffer is not enough, needed"));
}

TEST(SpeedTransfer, UploadSendsThePayloadAndKeepsTheReplyApart)
{
    HttpsOrigin origin;
    // The origin answers 200 only when the body is exactly kSize zero bytes, so a short, long or
    // altered upload turns into a 400. The JSON reply is 20 bytes, which fits the 64-byte reply
    // buffer.
    origin.setHandler([](const ktTest::HttpRequestRecord& request) {
        const bool whole = request.body.size() == kSize &&
                           request.body.find_first_not_of('\0') == std::string::npos;
        return HttpReply::make(whole ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request",
                               "{\"received\":" + std::to_string(request.body.size()) + "}",
                               {"x-kt-hostpop: fra"});
    });
    Buffer upload(kSize);
    Buffer reply(64);
    SpeedTestResult result;
    ASSERT_EQ(KTHTTPClient::measureTransfer(origin.url("/uploadsize=1mb"), 1, upload.tb, reply.tb,
                                            &result, ktProxyParams{}, "Expect:"),
              HttpResult::ok);
    ASSERT_EQ(origin.requests().size(), 1u);
    const ktTest::HttpRequestRecord request = origin.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // "Expect:" is passed as the extra header text, and the origin must record no value for
    // Expect.
    EXPECT_EQ(request.header("Expect"), "");
    EXPECT_EQ(std::string(reply.tb.data, reply.tb.length), "{\"received\":1048576}");
    // The payload is as it was sent.
    EXPECT_TRUE(
        std::all_of(upload.bytes.begin(), upload.bytes.end(), [](char c) { return c == '\0'; }));
    EXPECT_EQ(result.hostPop, "fra");
    EXPECT_GT(result.speed, 0.0);
    // The payload sent, not the reply received.
    EXPECT_EQ(result.bytesMoved, kSize);
}

TEST(SpeedTransfer, UploadReplyWithoutRoomFails)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", "ok"));
    Buffer upload(16);
    // A zero-capacity reply buffer cannot take the two-byte "ok", which gives bodyRefused even
    // though the upload went out.
    Buffer noReply(0);
    SpeedTestResult result;
    EXPECT_EQ(KTHTTPClient::measureTransfer(origin.url("/uploadsize=1mb"), 1, upload.tb, noReply.tb,
                                            &result, ktProxyParams{}, ""),
              HttpResult::bodyRefused);
    EXPECT_TRUE(
        std::all_of(upload.bytes.begin(), upload.bytes.end(), [](char c) { return c == '\0'; }));
}

TEST(SpeedTransfer, MissingResultRecord)
{
    Buffer upload(0);
    Buffer download(16);
    ktTest::clearLog();
    // The URL points at port 1 on loopback. The expected result and log line come from the null
    // result record.
    EXPECT_EQ(KTHTTPClient::measureTransfer("https://127.0.0.1:1/", 2, upload.tb, download.tb,
                                            nullptr, ktProxyParams{}, ""),
              HttpResult::noResultRecord);
    EXPECT_TRUE(ktTest::logHas("invalid connection info buffer."));
}

TEST(SpeedTransfer, AClosedProxyThenAGoodOne)
{
    HttpsOrigin origin;
    origin.setReply(
        HttpReply::make("HTTP/1.1 200 OK", std::string(1000, 'd'), {"x-kt-hostname: node-2"}));
    ktTest::ClosedPort closed;
    ktTest::ConnectProxy good(std::string("user:pw"));
    ktTest::ConnectProxy unused;
    Buffer upload(0);
    Buffer download(kSize);
    SpeedTestResult result;
    // The proxies are tried in list order. The closed port fails, the second proxy tunnels with
    // the "user:pw" credentials it was built with, and the third is never contacted.
    const ProxySettings proxies{{closed.address(), good.address(), unused.address()}, "user:pw"};
    ASSERT_EQ(KTHTTPClient::measureTransferViaProxies(origin.url("/downloadsize=1mb"), 2, upload.tb,
                                                      download.tb, &result, proxies, ""),
              HttpResult::ok);
    // A 1000-byte body in a 1 MiB buffer sets length to 1000, not to the capacity.
    EXPECT_EQ(download.tb.length, 1000u);
    EXPECT_EQ(good.tunnelCount(), 1u);
    EXPECT_EQ(unused.connectCount(), 0u);
    EXPECT_EQ(result.hostName, "node-2");
    // Through a proxy the remote end is the proxy.
    EXPECT_EQ(result.remotePort, good.port());
}

TEST(SpeedTransfer, EveryProxyFailingGivesTheLastResult)
{
    HttpsOrigin origin;
    ktTest::ClosedPort closed;
    ktTest::ConnectProxy refusing;
    // The last proxy answers CONNECT with 502, so that is the failure reported once the closed
    // port has already failed.
    refusing.setConnectReply(std::string("HTTP/1.1 502 Bad Gateway"));
    Buffer upload(0);
    Buffer download(16);
    SpeedTestResult result;
    const ProxySettings proxies{{closed.address(), refusing.address()}, ""};
    EXPECT_EQ(KTHTTPClient::measureTransferViaProxies(origin.url("/downloadsize=1mb"), 2, upload.tb,
                                                      download.tb, &result, proxies, ""),
              HttpResult::httpError);
    // No attempt reaches the origin, and elapsedMs stays 0.
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_EQ(result.elapsedMs, 0u);
}

TEST(SpeedTransfer, AnUploadKeepsItsBodyThroughEveryRedirect)
{
    // 303 is included: here every one of the five redirects must resend the POST with its full
    // body to the Location target.
    const char* const statusLines[] = {"HTTP/1.1 301 Moved Permanently", "HTTP/1.1 302 Found",
                                       "HTTP/1.1 303 See Other", "HTTP/1.1 307 Temporary Redirect",
                                       "HTTP/1.1 308 Permanent Redirect"};
    for (const char* statusLine : statusLines) {
        SCOPED_TRACE(statusLine);
        HttpsOrigin origin;
        // statusLine is captured by value; it points to a string literal, which outlives the
        // origin.
        origin.setHandler([statusLine](const ktTest::HttpRequestRecord& request) {
            if (request.target == "/uploadsize=1mb") {
                return HttpReply::make(statusLine, "", {"Location: /taken"});
            }
            return HttpReply::make("HTTP/1.1 200 OK", "{}");
        });
        Buffer upload(kSize);
        Buffer reply(64);
        SpeedTestResult result;
        ASSERT_EQ(KTHTTPClient::measureTransfer(origin.url("/uploadsize=1mb"), 1, upload.tb,
                                                reply.tb, &result, ktProxyParams{}, "Expect:"),
                  HttpResult::ok);
        const auto requests = origin.requests();
        // Exactly two requests: the redirected POST and the one to /taken, with no further hops.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/taken");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].body.size(), kSize);
        // bytesMoved counts the payload once, not once per request sent.
        EXPECT_EQ(result.bytesMoved, kSize);
        EXPECT_GT(result.speed, 0.0);
    }
}
