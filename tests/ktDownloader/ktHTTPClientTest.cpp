/*
 * Runs KTHTTPClient's static request helpers and its instance API against local test servers: an
 * HTTPS origin, CONNECT proxies and a port with no listener. Each test checks the HttpResult a
 * reply yields, what each server recorded, and what reached the debug log. A global environment
 * builds one temporary client tree, clears proxy environment variables, loads the test PKI and
 * turns on debug logging once for the whole process. logText reads that tree's log, often from an
 * offset taken just before a request. The fixture's TearDown restores every process-wide switch
 * the tests change, so the tests can run in any order.
 */
#include "ktDownloader/ktHTTPClient.h"

#include "ktLog/ktLog.h"

#include "ktTest/connectProxy.h"
#include "ktTest/httpResult.h"
#include "ktTest/httpsOrigin.h"
#include "ktTest/sharedSetUp.h"
#include "ktTest/tempTree.h"
#include "ktTest/testPki.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using ktTest::CertKind;
using ktTest::ClosedPort;
using ktTest::ConnectProxy;
using ktTest::HttpReply;
using ktTest::HttpsOrigin;

// Set by NetEnvironment::setUp and owned by its unique_ptr; logText dereferences it, so it may
// only be used while tests run.
ktTest::TempClientTree* g_tree = nullptr;

// One client tree with the log at debug level, no proxy variables, the test PKI trusted.
class NetEnvironment : public ktTest::SharedSetUp {
public:
    // Steps run in order: proxy variables are cleared before any request could read them, the tree
    // exists before g_tree points at it, and logging is initialised before its level is set.
    void setUp() override
    {
        m_noProxy = std::make_unique<ktTest::ClearProxyEnv>();
        m_tree = std::make_unique<ktTest::TempClientTree>();
        g_tree = m_tree.get();
        // The returned instance is discarded; the call only forces the shared PKI to be built
        // here, before the first test uses it.
        ktTest::TestPki::instance();
        // ASSERT_TRUE in a void function returns from setUp on failure, leaving the program name
        // and log level unset.
        ASSERT_TRUE(ktLogInit());
        g_programName = "ktdiag";
        g_logLevel = KT_LOG_DEBUG;
    }
    void TearDown() override
    {
        // Releases in the reverse order of creation: the tree first, then the proxy-environment
        // guard.
        m_tree.reset();
        m_noProxy.reset();
    }

private:
    std::unique_ptr<ktTest::ClearProxyEnv> m_noProxy;
    std::unique_ptr<ktTest::TempClientTree> m_tree;
};

// AddGlobalTestEnvironment takes ownership of the new object; storing its result in a
// namespace-scope constant makes registration happen during static initialisation, before
// RUN_ALL_TESTS runs.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

std::string logText()
{
    // Reads the whole file on each call; tests that care about one request record its size first
    // and search only past that offset, since earlier tests share the file.
    return ktTest::readAll(g_tree->publicFolder() + "/ktdebuglog.log");
}

// Every test leaves the process-wide settings as it found them.
class HttpClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // These are the defaults every test assumes at its start: validation on, a 30 s stall
        // window, no fault hook, no certificate-check hook and the "ktClient" agent that
        // GetSendsTheHeaderLineUserAgentAndRawTarget expects.
        setValidatePeerCert(true);
        setStallWindow(std::chrono::seconds(30));
        setOptionFault(nullptr);
        setPeerCertificateCheck(nullptr);
        setHttpUserAgent("ktClient");
    }

    // Owns capacity + 1 zero bytes but tells the client only capacity are usable; the extra byte
    // is a guard that stays '\0' unless the client writes too far. Buffer(16) holds 17 bytes, and
    // bytes[16] is the guard.
    struct Buffer {
        explicit Buffer(std::uint32_t capacity) : bytes(capacity + 1, '\0')
        {
            // bytes is declared before tb, so the string already exists when the body points tb at
            // it.
            tb.data = &bytes[0];
            tb.size = capacity;
        }
        // Uses tb.length, the count the client reports writing, not the capacity.
        std::string text() const { return std::string(tb.data, tb.length); }
        std::string bytes;
        TransferBuffer tb;
    };
};

// --- status line and body size against the result code -------------------------------

TEST_F(HttpClientTest, StatusLineAndBodySizeGiveTheResultCode)
{
    struct Case {
        const char* name;
        HttpReply reply;
        std::uint32_t capacity;
        HttpResult rc;
        std::int32_t responseCode;
        // Stays empty when the result is not ok, since a refused or failed body must leave nothing
        // in the buffer.
        std::string body; // received on success
    };
    HttpReply noLength = HttpReply::make("HTTP/1.1 200 OK", "until close");
    // With no Content-Length the body ends only when the connection closes; the row below expects
    // that body in full and an ok result.
    noLength.contentLength = false;
    // Notable rows: a 203 is ok only without a body; the 203 whose headers contain "200 OK" shows
    // the code is taken from the status line alone; 401 and 407 both map to authRequired, even
    // when 407 comes from the origin; 16 bytes fit a 16-byte buffer exactly while 17 are refused.
    const Case cases[] = {
        {"200 OK", HttpReply::make("HTTP/1.1 200 OK", "hello"), 16, HttpResult::ok, 200, "hello"},
        {"200 without reason phrase", HttpReply::make("HTTP/1.1 200", "hello"), 16, HttpResult::ok,
         200, "hello"},
        {"201 Created", HttpReply::make("HTTP/1.1 201 Created", "made"), 16, HttpResult::ok, 201,
         "made"},
        {"203 with a body", HttpReply::make("HTTP/1.1 203 Non-Authoritative Information", "x"), 16,
         HttpResult::bodyRefused, 203, ""},
        {"203 without a body", HttpReply::make("HTTP/1.1 203 Non-Authoritative Information"), 16,
         HttpResult::ok, 203, ""},
        {"203 whose header text says 200 OK",
         HttpReply::make("HTTP/1.1 203 Non-Authoritative Information", "x",
                         {"X-Note: 200 OK", "X-Other: 201 Created"}),
         16, HttpResult::bodyRefused, 203, ""},
        {"404", HttpReply::make("HTTP/1.1 404 Not Found", "missing"), 16, HttpResult::httpError,
         404, ""},
        {"500 without reason phrase", HttpReply::make("HTTP/1.1 500", "oops"), 16,
         HttpResult::httpError, 500, ""},
        {"401", HttpReply::make("HTTP/1.1 401 Unauthorized", "", {"WWW-Authenticate: Basic"}), 16,
         HttpResult::authRequired, 401, ""},
        {"407 from the origin", HttpReply::make("HTTP/1.1 407 Proxy Authentication Required"), 16,
         HttpResult::authRequired, 407, ""},
        {"body of exactly the capacity", HttpReply::make("HTTP/1.1 200 OK", std::string(16, 'a')),
         16, HttpResult::ok, 200, std::string(16, 'a')},
        {"body one byte over the capacity",
         HttpReply::make("HTTP/1.1 200 OK", std::string(17, 'a')), 16, HttpResult::bodyRefused, 200,
         ""},
        {"body without Content-Length", noLength, 16, HttpResult::ok, 200, "until close"},
    };
    // One origin serves every row; setReply changes only what the next request gets.
    HttpsOrigin origin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin.setReply(c.reply);
        Buffer out(c.capacity);
        const HttpResult rc = KTHTTPClient::httpGet(origin.url("/x"), out.tb, {}, "", "");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out.tb.responseCode, c.responseCode);
        EXPECT_EQ(out.text(), c.body);
        // Checks the guard byte that Buffer keeps one past the capacity.
        EXPECT_EQ(out.bytes[c.capacity], '\0') << "written past the capacity";
    }
    // The table has 13 rows, so 13 recorded requests mean each row made exactly one request, with
    // no retry.
    EXPECT_EQ(origin.requests().size(), std::size(cases));
}

TEST_F(HttpClientTest, NoAnswerIsATransferFailure)
{
    // Nothing listens on this address, so the connection fails before any status line arrives.
    ClosedPort closed;
    Buffer out(16);
    EXPECT_EQ(KTHTTPClient::httpGet("https://" + closed.address() + "/", out.tb, {}, "", ""),
              HttpResult::failed);
    // -1 means no status line was received at all.
    EXPECT_EQ(out.tb.responseCode, -1);

    // A reply that ends before its announced body.
    HttpsOrigin origin;
    HttpReply cut = HttpReply::make("HTTP/1.1 200 OK", "0123456789");
    // Assignment replaces whatever headers make added; automatic Content-Length is then turned off
    // and a false one announcing 50 bytes is added, so the connection closes after 10 of the 50
    // bytes.
    cut.headers = {"Connection: close"};
    cut.contentLength = false;
    cut.headers.push_back("Content-Length: 50");
    origin.setReply(cut);
    // A body shorter than its announced length counts as failed, not ok.
    EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::failed);
}

TEST_F(HttpClientTest, GetSendsTheHeaderLineUserAgentAndRawTarget)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", "{}"));
    Buffer out(64);
    // Holds a bare "&b", "%20" and several parameters; the assertion below requires the target to
    // reach the server byte for byte, without re-encoding.
    const std::string target = "/v1/steering/domains?orgkey=a&b&userkey=k%20y&os=linux";
    ASSERT_EQ(KTHTTPClient::httpGet(origin.url(target), out.tb, {}, "X-Test: one", ""),
              HttpResult::ok);
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].header("X-Test"), "one");
    EXPECT_EQ(requests[0].header("User-Agent"), "ktClient");
    // With no proxy in use, no Proxy-Authorization header may be sent.
    EXPECT_EQ(requests[0].header("Proxy-Authorization"), "");

    // The agent is process-wide; semicolons and spaces must pass unchanged, and the fixture's
    // TearDown puts back "ktClient".
    setHttpUserAgent("Windows NT 10.0;Kestrani Merivon 93.0.1.944;host");
    ASSERT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::ok);
    // The origin keeps every request it has seen, so the second one is at index 1.
    EXPECT_EQ(origin.requests().at(1).header("User-Agent"),
              "Windows NT 10.0;Kestrani Merivon 93.0.1.944;host");
}

TEST_F(HttpClientTest, OffersHttp11Only)
{
    HttpsOrigin origin;
    Buffer out(16);
    ASSERT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::ok);
    // One handshake was recorded, and it offered only http/1.1, so no other protocol can be
    // negotiated.
    const auto offers = origin.alpnOffers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], std::vector<std::string>{"http/1.1"});
}

TEST_F(HttpClientTest, CapturedHostHeadersAreCleaned)
{
    HttpsOrigin origin;
    // The values carry leading, inner and trailing spaces; capture must remove all of them,
    // turning "  node 7 " into "node7" and "a m s" into "ams".
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", "body",
                                    {"x-kt-hostname:  node 7 ", "x-kt-hostpop: a m s"}));
    // The instance API is used in this order: init, setURL, then the public fields, then perform.
    KTHTTPClient client;
    ASSERT_EQ(client.init(false), HttpResult::ok);
    ASSERT_EQ(client.setURL(origin.url()), HttpResult::ok);
    // Mode 5 lets perform succeed here with no buffer set at all.
    client.writeMode = 5;
    client.captureHostHeaders = true;
    EXPECT_EQ(client.perform(), HttpResult::ok);
    EXPECT_EQ(client.hostName, "node7");
    EXPECT_EQ(client.hostPop, "ams");
    EXPECT_EQ(client.responseCode, 200);

    // Same reply headers, but captureHostHeaders keeps its default, so hostName stays empty:
    // capture happens only when asked for.
    KTHTTPClient plain;
    ASSERT_EQ(plain.init(false), HttpResult::ok);
    ASSERT_EQ(plain.setURL(origin.url()), HttpResult::ok);
    plain.writeMode = 5;
    EXPECT_EQ(plain.perform(), HttpResult::ok);
    EXPECT_EQ(plain.hostName, "");
}

TEST_F(HttpClientTest, WriteModesWithoutATargetRefuseTheBody)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", "body"));
    // None of these modes has a buffer set, and each must refuse the body rather than write
    // anywhere.
    for (int mode : {0, 1, 4, 9}) {
        SCOPED_TRACE(mode);
        KTHTTPClient client;
        ASSERT_EQ(client.init(false), HttpResult::ok);
        ASSERT_EQ(client.setURL(origin.url()), HttpResult::ok);
        client.writeMode = mode;
        EXPECT_EQ(client.perform(), HttpResult::bodyRefused);
    }
    // Checked once after the loop, so it proves at least one of these modes logged the message.
    EXPECT_NE(logText().find("invalid writing mode"), std::string::npos);
}

// --- POST ---------------------------------------------------------------------------

TEST_F(HttpClientTest, CheckPostReply)
{
    struct Case {
        std::string reply;
        bool accepted;
    };
    // Accepted: any case of "success", the string "404", text that is not JSON, an empty reply, an
    // object without "status", and brackets nested 200 deep. Refused: "error", "failed", and a
    // status that is an object rather than a string.
    const Case cases[] = {
        {R"({"status":"success"})", true},
        {R"({"status":"SUCCESS"})", true},
        {R"({"status":"404"})", true},
        {R"({"status":"error"})", false},
        {R"({"status":"failed","detail":"x"})", false},
        {R"({"status":{"code":1}})", false},
        {"OK", true},
        {"", true},
        {R"({"other":"x"})", true},
        {std::string(200, '[') + std::string(200, ']'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(KTHTTPClient::checkPostReply(c.reply), c.accepted);
    }
}

TEST_F(HttpClientTest, PostSendsTheJsonBodyAndChecksTheReplyStatus)
{
    HttpsOrigin origin;
    const std::string body = R"({"deviceId":"d1","state":"on"})";
    TransferBuffer in;
    // A copy is pointed at so the original stays intact for comparison with what the server
    // received.
    std::string bodyBytes = body;
    in.data = &bodyBytes[0];
    // The client sends exactly size bytes, so the Content-Length checked below equals body.size().
    in.size = static_cast<std::uint32_t>(body.size());
    const std::string target = "/v2/update/clientstatus?orgkey=o&k&hashkey=u";

    struct Case {
        const char* name;
        HttpReply reply;
        HttpResult rc;
    };
    // Beyond the status check: a 201 with no body is ok, a reply that is not JSON is ok, 300 bytes
    // against a 256-byte buffer is bodyRefused, and a 404 is httpError before any reply text is
    // examined.
    const Case cases[] = {
        {"success", HttpReply::make("HTTP/1.1 200 OK", R"({"status":"success"})"), HttpResult::ok},
        {"201 without a body", HttpReply::make("HTTP/1.1 201 Created"), HttpResult::ok},
        {"status error", HttpReply::make("HTTP/1.1 200 OK", R"({"status":"error"})"),
         HttpResult::failed},
        {"not JSON", HttpReply::make("HTTP/1.1 200 OK", "OK"), HttpResult::ok},
        {"reply over the capacity", HttpReply::make("HTTP/1.1 200 OK", std::string(300, ' ')),
         HttpResult::bodyRefused},
        {"404", HttpReply::make("HTTP/1.1 404 Not Found"), HttpResult::httpError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin.setReply(c.reply);
        Buffer reply(256);
        EXPECT_EQ(KTHTTPClient::httpPost(origin.url(target), in, &reply.tb, {}, "",
                                         {"Authorization: Bearer t0k", "X-Two: 2"}),
                  c.rc);
    }
    // One request per row; the headers are checked on the first, the "success" row, and every row
    // sent the same extra headers.
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
    EXPECT_EQ(requests[0].header("X-Two"), "2");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));

    // No reply buffer: a scratch one takes the reply.
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", R"({"status":"success"})"));
    // Both entry points accept a null reply buffer and still read the reply's status.
    EXPECT_EQ(KTHTTPClient::httpPost(origin.url(target), in, nullptr, {}, "", {}), HttpResult::ok);
    EXPECT_EQ(KTHTTPClient::httpPostJson(origin.url(target), in, nullptr, {}, "", {}),
              HttpResult::ok);
}

TEST_F(HttpClientTest, RedirectsLeadToHttpOnly)
{
    // A plain listener as the target, so a connection made to it shows.
    HttpsOrigin target({false, CertKind::good, false});
    HttpsOrigin origin;
    const std::string port = std::to_string(target.port());
    const std::string locations[] = {"ftp://127.0.0.1:" + port + "/x", "file:///etc/hostname",
                                     "gopher://127.0.0.1:" + port};
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        origin.setReply(HttpReply::make("HTTP/1.1 302 Found", "", {"Location: " + location}));
        Buffer out(64);
        EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::failed);
    }
    // Zero connections prove no redirect to a scheme other than HTTP(S) was followed, and not
    // merely that the request failed.
    EXPECT_EQ(target.connectionCount(), 0u);
}

TEST_F(HttpClientTest, ARedirectLoopEndsAfterTenRedirects)
{
    // A 4096-byte upload shared by the POST and upload rows; none is an empty buffer for the
    // download.
    std::string payload(4096, 'p');
    TransferBuffer body;
    body.data = &payload[0];
    body.size = static_cast<std::uint32_t>(payload.size());
    Buffer out(64);
    SpeedTestResult result;
    TransferBuffer none;
    struct Kind {
        const char* name;
        std::function<HttpResult(const std::string& url)> request;
        HttpResult rc;
        // A count of 11 is the first request plus ten followed redirects, after which the call
        // fails.
        std::size_t requests; // the first and every redirect followed
    };
    const Kind kinds[] = {
        {"GET",
         [&](const std::string& url) { return KTHTTPClient::httpGet(url, out.tb, {}, "", ""); },
         HttpResult::failed, 11},
        {"GET through the proxy loop",
         [&](const std::string& url) {
             return KTHTTPClient::httpGetViaProxies(url, out.tb, {}, "", "");
         },
         HttpResult::failed, 11},
        // A POST follows none: its answer is the redirect, which is no reply.
        {"POST",
         [&](const std::string& url) {
             return KTHTTPClient::httpPost(url, body, &out.tb, {}, "", {});
         },
         HttpResult::httpError, 1},
        {"speed-test upload",
         [&](const std::string& url) {
             return KTHTTPClient::measureTransfer(url, kSpeedTestUpload, body, out.tb, &result, {},
                                                  "");
         },
         HttpResult::failed, 11},
        {"speed-test download",
         [&](const std::string& url) {
             return KTHTTPClient::measureTransfer(url, kSpeedTestDownload, none, out.tb, &result,
                                                  {}, "");
         },
         HttpResult::failed, 11},
    };
    // Both codes are tried: per HTTP, 307 keeps the method on redirect while 302 in practice does
    // not, and the bound must hold for both.
    const char* const statusLines[] = {"HTTP/1.1 307 Temporary Redirect", "HTTP/1.1 302 Found"};
    for (const char* statusLine : statusLines) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", " + statusLine);
            // A fresh origin per row keeps the request counts from adding up across rows.
            HttpsOrigin origin;
            const std::string url = origin.url("/again");
            // To itself, without end; past 50 it gives up, so a client without a bound
            // still ends.
            std::atomic<int> seen{0};
            // seen is atomic because the handler runs for the origin, not on the test thread;
            // statusLine and url are captured by reference, and both outlive this origin, which
            // ends with the inner iteration.
            origin.setHandler([&](const ktTest::HttpRequestRecord&) {
                if (++seen > 50) {
                    return HttpReply::make("HTTP/1.1 404 Not Found");
                }
                return HttpReply::make(statusLine, "", {"Location: " + url});
            });
            EXPECT_EQ(kind.request(url), kind.rc);
            EXPECT_EQ(origin.requests().size(), kind.requests);
        }
    }
}

// --- certificates -------------------------------------------------------------------

TEST_F(HttpClientTest, CertificatesAreVerifiedFromTheFirstRequest)
{
    // Relies on the fixture's TearDown having left validation on.
    ASSERT_TRUE(validatePeerCert());
    struct Case {
        const char* name;
        CertKind kind;
        HttpResult rc;
    };
    const Case cases[] = {
        {"good", CertKind::good, HttpResult::ok},
        {"issued directly by the root, sent alone", CertKind::rootIssued, HttpResult::ok},
        {"self-signed", CertKind::selfSigned, HttpResult::failed},
        {"expired", CertKind::expired, HttpResult::failed},
        {"wrong host name", CertKind::wrongHost, HttpResult::failed},
        {"missing intermediate", CertKind::missingIntermediate, HttpResult::failed},
        {"issued by a certificate that is no CA", CertKind::notCaIssued, HttpResult::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh origin per row, serving the chain of that kind.
        HttpsOrigin origin({true, c.kind, false});
        Buffer out(16);
        EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), c.rc);
        // A refused certificate must stop the handshake before any request is sent, so the origin
        // records none.
        EXPECT_EQ(origin.requests().size(), c.rc == HttpResult::ok ? 1u : 0u);
    }
}

TEST_F(HttpClientTest, ARefusedCertificateIsLoggedWithItsCause)
{
    // libcurl's own text where it left one, else the verification's verdict, else the text
    // of the code; without the error buffer libcurl leaves none.
    struct Case {
        const char* name;
        CertKind kind;
        bool errorBuffer;
        std::string cause;
    };
    // Code 60 is libcurl's peer-verification failure. With the error buffer the text is libcurl's;
    // without it an expired certificate still yields OpenSSL's verdict, while a host-name
    // mismatch, which has no such verdict, falls back to libcurl's text for the code.
    const Case cases[] = {
        {"expired", CertKind::expired, true, "SSL certificate problem: certificate has expired"},
        {"wrong host name", CertKind::wrongHost, true,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"expired, no error buffer", CertKind::expired, false, "certificate has expired"},
        {"wrong host name, no error buffer", CertKind::wrongHost, false,
         "SSL peer certificate or SSH remote key was not OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook makes setting the named option fail when it returns true; it stays installed
        // across rows until replaced, and the fixture's TearDown clears it.
        setOptionFault([&c](const char* name) {
            return !c.errorBuffer && std::string(name) == "CURLOPT_ERRORBUFFER";
        });
        HttpsOrigin origin({true, c.kind, false});
        // The search below starts here, so text logged by earlier rows cannot satisfy it.
        const std::size_t logged = logText().size();
        Buffer out(16);
        EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::failed);
        EXPECT_NE(
            logText().find("curl_easy_perform failed, code 60, error " + c.cause + "\n", logged),
            std::string::npos)
            << logText().substr(logged);
    }
}

TEST_F(HttpClientTest, DeveloperOptOutAcceptsAnyCertificateWithAWarning)
{
    // Each of these chains fails under default validation, as the certificate test above shows;
    // here all three must succeed.
    setValidatePeerCert(false);
    for (CertKind kind : {CertKind::selfSigned, CertKind::expired, CertKind::wrongHost}) {
        HttpsOrigin origin({true, kind, false});
        Buffer out(16);
        EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::ok);
    }
    EXPECT_NE(logText().find("server certificate validation is turned off"), std::string::npos);
}

TEST_F(HttpClientTest, FailingToInstallTheCertificateCheckFailsTheRequest)
{
    // Code 48 in the log below is libcurl's unknown-option error, returned by the injected fault.
    setOptionFault(
        [](const char* name) { return std::string(name) == "CURLOPT_SSL_CTX_FUNCTION"; });
    // A self-signed origin would fail anyway, so the result alone cannot show where the request
    // stopped; a connection count of zero shows it stopped before connecting.
    HttpsOrigin origin({true, CertKind::selfSigned, false});
    Buffer out(16);
    EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::failed);
    EXPECT_EQ(origin.connectionCount(), 0u);
    EXPECT_NE(logText().find("curl_easy_setopt CURLOPT_SSL_CTX_FUNCTION failed, code 48"),
              std::string::npos);
}

// The verify callback with a hand-made store context and an injected trust decision.
std::atomic<int> g_checks{0};
// Globals because fakeCheck is passed as a plain function pointer and cannot capture; each case
// resets them.
std::atomic<bool> g_answer{false};
X509* g_checkedCert = nullptr;

// Stands in for the machine's trust decision: it counts calls, records which certificate it was
// given and returns g_answer.
bool fakeCheck(X509* cert, stack_st_X509*)
{
    ++g_checks;
    g_checkedCert = cert;
    return g_answer;
}

TEST_F(HttpClientTest, VerifyCallbackRefersOnlyChainErrorsToTheMachine)
{
    // The good chain parses as the leaf and its issuer; the issuer is made the current certificate
    // so the test can tell which one the callback hands on.
    const auto certs =
        ktTest::parseCertificates(ktTest::TestPki::instance().server(CertKind::good).chainPem);
    ASSERT_EQ(certs.size(), 2u);
    X509* leaf = certs[0].get();
    X509* current = certs[1].get();
    setPeerCertificateCheck(&fakeCheck);

    struct Case {
        int preverify;
        int error;
        bool answer;
        int result;
        int checks;
        int errorAfter;
    };
    // preverify 1 passes untouched. An expiry error is never referred. The four chain errors are
    // referred once: a yes keeps the error and returns 1, a no returns 0 and rewrites the error to
    // X509_V_ERR_INVALID_CA.
    const Case cases[] = {
        {1, X509_V_OK, false, 1, 0, X509_V_OK},
        {0, X509_V_ERR_CERT_HAS_EXPIRED, true, 0, 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true, 1, 1,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, 0, 1, X509_V_ERR_INVALID_CA},
        {0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, true, 1, 1, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, false, 0, 1, X509_V_ERR_INVALID_CA},
        {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true, 1, 1,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, 0, 1, X509_V_ERR_INVALID_CA},
        {0, X509_V_ERR_CERT_UNTRUSTED, true, 1, 1, X509_V_ERR_CERT_UNTRUSTED},
        {0, X509_V_ERR_CERT_UNTRUSTED, false, 0, 1, X509_V_ERR_INVALID_CA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "preverify " << c.preverify << " error " << c.error
                                        << " answer " << c.answer);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        // A bare store with no untrusted chain is enough, since only the current certificate and
        // the error are read.
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, leaf, nullptr), 1);
        X509_STORE_CTX_set_current_cert(ctx, current);
        // Together with the current certificate this recreates the state OpenSSL leaves the
        // context in when it calls the verify callback.
        X509_STORE_CTX_set_error(ctx, c.error);
        g_checks = 0;
        g_checkedCert = nullptr;
        g_answer = c.answer;

        EXPECT_EQ(VerifyServerCACallback(c.preverify, ctx), c.result);
        EXPECT_EQ(g_checks, c.checks);
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), c.errorAfter);
        if (c.checks > 0) {
            EXPECT_EQ(g_checkedCert, current);
        }
        // Only an accepted untrusted certificate becomes the context's certificate.
        const bool replaced = c.error == X509_V_ERR_CERT_UNTRUSTED && c.answer;
        // X509_STORE_CTX_get0_cert returns the certificate being verified; it stays the leaf in
        // every other row.
        EXPECT_EQ(X509_STORE_CTX_get0_cert(ctx), replaced ? current : leaf);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
}

TEST_F(HttpClientTest, AChainToAMachineRootVerifiesInOnePass)
{
    // The machine's decision is asked only about what OpenSSL's own pass, which knows the
    // machine's roots, could not settle.
    setPeerCertificateCheck(&fakeCheck);
    // With a no answer, a referral can only fail the request, so an ok result also shows no
    // referral was needed.
    g_answer = false;
    const struct {
        CertKind kind;
        HttpResult rc;
        bool referred;
    } cases[] = {
        {CertKind::good, HttpResult::ok, false},
        {CertKind::rootIssued, HttpResult::ok, false},
        {CertKind::selfSigned, HttpResult::failed, true},
    };
    for (const auto& c : cases) {
        // CertKind is cast to int so the trace can print it.
        SCOPED_TRACE(static_cast<int>(c.kind));
        HttpsOrigin origin({true, c.kind, false});
        g_checks = 0;
        Buffer out(16);
        EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), c.rc);
        EXPECT_EQ(g_checks > 0, c.referred);
    }
}

// --- proxies ------------------------------------------------------------------------

TEST_F(HttpClientTest, ProxiesAreTriedInOrderUntilOneWorks)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", "via proxy"));
    ClosedPort closed;
    ConnectProxy good;
    ConnectProxy third;
    // The empty string is the credentials; the closed port is listed first, so its connection
    // fails and the loop must move on.
    ProxySettings settings{{closed.address(), good.address(), third.address()}, ""};
    Buffer out(32);
    EXPECT_EQ(KTHTTPClient::httpGetViaProxies(origin.url("/list"), out.tb, settings, "", ""),
              HttpResult::ok);
    EXPECT_EQ(out.text(), "via proxy");
    EXPECT_EQ(good.connectCount(), 1u);
    // The CONNECT target is host:port for the origin, not a URL.
    EXPECT_EQ(good.requests().at(0).target, "127.0.0.1:" + std::to_string(origin.port()));
    // Once the second proxy works, the third is never contacted.
    EXPECT_EQ(third.connectCount(), 0u);
    EXPECT_TRUE(third.requests().empty());
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(HttpClientTest, BasicCredentialsReachTheProxyAndNeverTheLog)
{
    HttpsOrigin origin;
    // This proxy demands these credentials on CONNECT.
    ConnectProxy proxy("alice:s3cret-Pw");
    ProxySettings settings{{proxy.address()}, "alice:s3cret-Pw"};
    Buffer out(16);
    EXPECT_EQ(KTHTTPClient::httpGetViaProxies(origin.url(), out.tb, settings, "", ""),
              HttpResult::ok);
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "CONNECT");
    // The credentials travel in the CONNECT request only.
    EXPECT_EQ(seen.back().credentials, std::optional<std::string>("alice:s3cret-Pw"));
    EXPECT_EQ(proxy.tunnelCount(), 1u);
    ASSERT_EQ(origin.requests().size(), 1u);
    // Inside the tunnel the origin must not see the proxy credentials.
    EXPECT_EQ(origin.requests()[0].header("Proxy-Authorization"), "");
    const std::string log = logText();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("YWxpY2U6czNjcmV0LVB3"), std::string::npos); // its base64 form
}

TEST_F(HttpClientTest, ProxyRefusalsGiveTheResultCode)
{
    struct Case {
        const char* name;
        std::optional<std::string> required;
        std::optional<std::string> connectReply;
        std::string credentials;
        HttpResult rc;
    };
    // Missing or wrong credentials and a 407 with no challenge all give authRequired; other
    // refusals of the CONNECT give httpError.
    const Case cases[] = {
        {"407, no credentials", std::string("alice:pw"), std::nullopt, "",
         HttpResult::authRequired},
        {"407, wrong credentials", std::string("alice:pw"), std::nullopt, "alice:nope",
         HttpResult::authRequired},
        {"407 without a challenge", std::nullopt,
         std::string("HTTP/1.1 407 Proxy Authentication Required"), "", HttpResult::authRequired},
        {"502", std::nullopt, std::string("HTTP/1.1 502 Bad Gateway"), "", HttpResult::httpError},
        {"403 without reason phrase", std::nullopt, std::string("HTTP/1.1 403"), "",
         HttpResult::httpError},
    };
    HttpsOrigin origin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy per row; required and the canned reply are optional, so nullopt leaves
        // that behaviour at its default.
        ConnectProxy proxy(c.required);
        proxy.setConnectReply(c.connectReply);
        Buffer out(16);
        EXPECT_EQ(
            KTHTTPClient::httpGet(origin.url(), out.tb, {proxy.address(), c.credentials}, "", ""),
            c.rc);
        // At least one connect, not exactly one, so extra connects to the proxy are tolerated.
        EXPECT_GE(proxy.connectCount(), 1u);
    }
    // Every refusal happens at the proxy, so the origin sees nothing in any row.
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(HttpClientTest, EmptyCredentialsAreSentAsAColon)
{
    HttpsOrigin origin;
    // The proxy requires ":", which is what an empty credentials string must turn into: empty
    // user, empty password.
    ConnectProxy proxy(std::string(":"));
    Buffer out(16);
    EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {proxy.address(), ""}, "", ""),
              HttpResult::ok);
    EXPECT_EQ(proxy.requests().back().credentials, std::optional<std::string>(":"));
}

TEST_F(HttpClientTest, ARefusingProxyIsSkippedForTheNext)
{
    HttpsOrigin origin;
    ConnectProxy refusing;
    refusing.setConnectReply(std::string("HTTP/1.1 407 Proxy Authentication Required"));
    ConnectProxy good;
    ProxySettings settings{{refusing.address(), good.address()}, ""};
    Buffer out(16);
    // With httpGetViaProxies a 407 from one proxy moves on to the next, whereas httpGet with that
    // single proxy returns authRequired.
    EXPECT_EQ(KTHTTPClient::httpGetViaProxies(origin.url(), out.tb, settings, "", ""),
              HttpResult::ok);
    EXPECT_EQ(good.tunnelCount(), 1u);
}

TEST_F(HttpClientTest, OnceTheOriginAnsweredNoOtherProxyIsTried)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 404 Not Found"));
    ConnectProxy first;
    ConnectProxy second;
    ProxySettings settings{{first.address(), second.address()}, ""};
    std::string body = R"({"a":1})";
    TransferBuffer in;
    in.data = &body[0];
    in.size = static_cast<std::uint32_t>(body.size());

    // The origin answered, even with 404, so the proxy loop must stop rather than resend the POST
    // through the second proxy.
    EXPECT_EQ(KTHTTPClient::httpPost(origin.url("/post"), in, nullptr, settings, "", {}),
              HttpResult::httpError);
    EXPECT_EQ(origin.requests().size(), 1u) << "the POST was delivered twice";
    EXPECT_EQ(second.connectCount(), 0u);

    Buffer out(16);
    EXPECT_EQ(KTHTTPClient::httpGetViaProxies(origin.url("/get"), out.tb, settings, "", ""),
              HttpResult::httpError);
    // The GET loop also stops and hands back the origin's status code.
    EXPECT_EQ(out.tb.responseCode, 404);
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_EQ(second.connectCount(), 0u);
}

TEST_F(HttpClientTest, EveryProxyLoopDeliversARequestOnceWhenTheOriginFails)
{
    // Each request, with its body where it has one, through two proxies to an origin that
    // answers 500: the origin sees it once, and the second proxy never.
    constexpr std::uint32_t kBody = 1024 * 1024;
    std::string body(kBody, 'u');
    TransferBuffer in;
    in.data = &body[0];
    in.size = kBody;
    struct Case {
        const char* name;
        std::function<HttpResult(const ProxySettings&, const std::string& url)> request;
        std::size_t bodyBytes;
    };
    const Case cases[] = {
        {"GET",
         [](const ProxySettings& settings, const std::string& url) {
             // Buffer is the fixture's nested type, reachable because the test class derives from
             // HttpClientTest.
             Buffer out(16);
             return KTHTTPClient::httpGetViaProxies(url, out.tb, settings, "", "");
         },
         0},
        {"JSON POST",
         [&](const ProxySettings& settings, const std::string& url) {
             return KTHTTPClient::httpPost(url, in, nullptr, settings, "", {});
         },
         kBody},
        {"speed-test upload",
         [&](const ProxySettings& settings, const std::string& url) {
             Buffer reply(1024);
             SpeedTestResult result;
             return KTHTTPClient::measureTransferViaProxies(url, 1, in, reply.tb, &result, settings,
                                                            "Expect:");
         },
         kBody},
        {"speed-test download",
         [](const ProxySettings& settings, const std::string& url) {
             Buffer reply(1024);
             TransferBuffer none;
             SpeedTestResult result;
             return KTHTTPClient::measureTransferViaProxies(url, 2, none, reply.tb, &result,
                                                            settings, "");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsOrigin origin;
        origin.setReply(HttpReply::make("HTTP/1.1 500 Internal Server Error"));
        ConnectProxy first;
        ConnectProxy second;
        const ProxySettings settings{{first.address(), second.address()}, ""};
        EXPECT_EQ(c.request(settings, origin.url("/target")), HttpResult::httpError);
        const auto requests = origin.requests();
        ASSERT_EQ(requests.size(), 1u) << "delivered more than once";
        // The upload rows must arrive whole; the GET and download rows carry no body.
        EXPECT_EQ(requests[0].body.size(), c.bodyBytes);
        // The first proxy's tunnel reached the origin, so the failure came from the origin itself.
        EXPECT_EQ(first.tunnelCount(), 1u);
        EXPECT_EQ(second.connectCount(), 0u);
    }
}

TEST_F(HttpClientTest, ServerTextIsLoggedEscaped)
{
    // A reason phrase and a reply that try to start log lines of their own.
    HttpsOrigin origin;
    origin.setReply(
        HttpReply::make("HTTP/1.1 200 OK", "{\"status\":\"no\\n2026/01/01 forged error line\"}"));
    std::string body = "{}";
    TransferBuffer in;
    in.data = &body[0];
    in.size = static_cast<std::uint32_t>(body.size());
    // A plain array is used here; the whole 256 bytes are given as capacity.
    char replyData[256] = {};
    TransferBuffer reply;
    reply.data = replyData;
    reply.size = sizeof(replyData);
    // The status value is not success, so the POST fails and its status text is logged.
    EXPECT_EQ(KTHTTPClient::httpPost(origin.url(), in, &reply, {}, "", {}), HttpResult::failed);

    // The reason phrase carries an escape byte and a carriage return.
    origin.setReply(HttpReply::make("HTTP/1.1 503 Busy\x1b[2J\rforged"));
    Buffer out(16);
    EXPECT_EQ(KTHTTPClient::httpGet(origin.url(), out.tb, {}, "", ""), HttpResult::httpError);

    const std::string log = logText();
    EXPECT_NE(log.find("HTTP post returned error no\\n2026/01/01 forged error line"),
              std::string::npos);
    // Control bytes appear in their escaped forms, backslash-x1B and backslash-r.
    EXPECT_NE(log.find("HTTP response: HTTP/1.1 503 Busy\\x1B[2J\\rforged"), std::string::npos);
    EXPECT_EQ(log.find("\n2026/01/01 forged"), std::string::npos);
    // No raw escape byte may appear anywhere in the log.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(HttpClientTest, ARequestNeverSentGoesToTheNextProxy)
{
    // The handshake fails before the request leaves: the next proxy may still be tried.
    HttpsOrigin origin({true, CertKind::selfSigned, false});
    ConnectProxy first;
    ConnectProxy second;
    ProxySettings settings{{first.address(), second.address()}, ""};
    std::string body = "{}";
    TransferBuffer in;
    in.data = &body[0];
    in.size = static_cast<std::uint32_t>(body.size());
    EXPECT_EQ(KTHTTPClient::httpPost(origin.url(), in, nullptr, settings, "", {}),
              HttpResult::failed);
    EXPECT_EQ(first.tunnelCount(), 1u);
    EXPECT_EQ(second.tunnelCount(), 1u);
    EXPECT_TRUE(origin.requests().empty());
}

// --- connect probe ------------------------------------------------------------------

TEST_F(HttpClientTest, CheckConnectReportsWhetherAConnectionWasMade)
{
    HttpsOrigin origin;
    ConnectProxy proxy;
    ClosedPort closed;
    // A path is given, yet the check sends no HTTP request, as the empty request list below shows.
    EXPECT_EQ(KTHTTPClient::checkConnect(origin.url("/config/org/version"), {}), HttpResult::ok);
    EXPECT_EQ(KTHTTPClient::checkConnect(origin.url("/config/org/version"), {proxy.address(), ""}),
              HttpResult::ok);
    // Through a proxy the probe counts as a connection once the tunnel is open.
    EXPECT_EQ(proxy.tunnelCount(), 1u);
    EXPECT_TRUE(origin.requests().empty());
    // Only "not ok" is required for a closed proxy, a closed origin or a self-signed origin; the
    // exact code is left open.
    EXPECT_NE(KTHTTPClient::checkConnect(origin.url(), {closed.address(), ""}), HttpResult::ok);
    EXPECT_NE(KTHTTPClient::checkConnect("https://" + closed.address() + "/", {}), HttpResult::ok);

    HttpsOrigin selfSigned({true, CertKind::selfSigned, false});
    // A failed certificate check means no usable connection, even though TCP connected.
    EXPECT_NE(KTHTTPClient::checkConnect(selfSigned.url(), {}), HttpResult::ok);
}

// --- progress mode and concurrency --------------------------------------------------

// libcurl looks at an idle transfer once a second, so each of these takes about a second.
void expectStallStopped(const HttpsOrigin::Options& options)
{
    // With a 300 ms window and libcurl's once-a-second progress ticks, a stall is caught about a
    // second in; 5 s is the upper bound.
    setStallWindow(std::chrono::milliseconds(300));
    HttpsOrigin origin(options);
    HttpReply reply = HttpReply::make("HTTP/1.1 200 OK", std::string(1000, 'b'));
    // Counted in bytes of the whole response.
    reply.stallAfter = 100; // the status line, the headers and a few body bytes
    origin.setReply(reply);
    KTHTTPClient client;
    // init(true) selects the progress mode that these tests exercise.
    ASSERT_EQ(client.init(true), HttpResult::ok);
    ASSERT_EQ(client.setURL(origin.url()), HttpResult::ok);
    client.writeMode = 5;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.perform(), HttpResult::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(logText().find("transfer stalled below 1 byte/s"), std::string::npos);
}

TEST_F(HttpClientTest, ProgressModeStopsATransferWhoseBodyStalls)
{
    // The body stops mid-transfer.
    expectStallStopped({true, CertKind::good, false});
}

TEST_F(HttpClientTest, ProgressModeStopsAServerThatNeverSpeaks)
{
    // The third option makes the server say nothing at all.
    expectStallStopped({true, CertKind::good, true});
}

TEST_F(HttpClientTest, ProgressModeStopsATrickleBelowOneBytePerSecond)
{
    // A byte every 1.5 s: one in every window, yet two thirds of the rate. The whole body
    // would take 6 s; the watch ends it at its first window.
    setStallWindow(std::chrono::milliseconds(3000));
    // Over a 3 s window, a byte every 1.5 s gives 2 bytes, or about 0.67 byte/s, below the limit
    // although each window receives data.
    HttpsOrigin origin;
    HttpReply reply = HttpReply::make("HTTP/1.1 200 OK", std::string(4, 't'));
    reply.trickle = std::chrono::milliseconds(1500);
    origin.setReply(reply);
    KTHTTPClient client;
    ASSERT_EQ(client.init(true), HttpResult::ok);
    ASSERT_EQ(client.setURL(origin.url()), HttpResult::ok);
    client.writeMode = 5;
    const std::size_t logged = logText().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.perform(), HttpResult::failed);
    // The 4-byte body would take 6 s; 5.5 s leaves room for the first window plus the handshake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
    EXPECT_NE(logText().find("transfer stalled below 1 byte/s", logged), std::string::npos);
}

TEST_F(HttpClientTest, ProgressModeLetsASteadyTransferFinish)
{
    // Wide enough that a loaded machine's TLS handshake is not taken for a stall.
    setStallWindow(std::chrono::milliseconds(3000));
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", std::string(200000, 'c')));
    KTHTTPClient client;
    ASSERT_EQ(client.init(true), HttpResult::ok);
    ASSERT_EQ(client.setURL(origin.url()), HttpResult::ok);
    std::string sink(200000, '\0');
    // Mode 2 writes into buffer, up to bufferSize bytes.
    client.writeMode = 2;
    client.buffer = &sink[0];
    // The capacity equals the body size exactly, so the whole 200000 bytes fit and bufferLength
    // must report all of them.
    client.bufferSize = static_cast<std::uint32_t>(sink.size());
    EXPECT_EQ(client.perform(), HttpResult::ok);
    EXPECT_EQ(client.bufferLength, 200000u);
}

TEST_F(HttpClientTest, FirstRequestsMayRunOnSeveralThreadsAtOnce)
{
    HttpsOrigin origin;
    origin.setReply(HttpReply::make("HTTP/1.1 200 OK", "ok"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Six threads start their first requests at once, so any shared first-use setup is raced.
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            // Each thread has its own 8-byte buffer; the two-byte body fits.
            char data[8] = {};
            TransferBuffer out;
            out.data = data;
            out.size = sizeof(data);
            if (KTHTTPClient::httpGet(origin.url(), out, {}, "", "") != HttpResult::ok) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    // Every thread's request reached the origin exactly once.
    EXPECT_EQ(origin.requests().size(), 6u);
}

} // namespace
