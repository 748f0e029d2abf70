#pragma once
// One HTTP(S) transfer over one libcurl easy handle, and the static request operations
// built on it; every operation's result is an HttpResult. Only this library includes
// libcurl; the declarations below need no libcurl header.

#include "ktDownloader/proxyParams.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;
struct stack_st_X509;

// The result of every operation; the values are those the log and callers print.
enum class HttpResult : int {
    ok = 0,
    noResultRecord = -1, // measureTransfer without a result record
    failed = -2,         // a set-up step failed, or the transfer failed for another reason
    httpError = -4,      // the server (or a proxy's CONNECT) answered with an HTTP error
    authRequired = -5,   // that answer was 401 or 407
    bodyRefused = -6,    // the body was refused (status not 200/201, buffer too small, no target)
};

// Caller-owned memory for a body; the client never writes past size bytes.
struct TransferBuffer {
    char* data = nullptr;           // not owned
    std::uint32_t size = 0;         // capacity (for a POST body: its length)
    std::uint32_t length = 0;       // bytes written so far (out)
    std::int32_t responseCode = -1; // of a reply: its status code, -1 until known
};

// The process-wide libcurl set-up, done once (serialised; a failure is tried again on the
// next call): ok, or failed logged. init runs it; code that starts clients on several
// threads runs it first.
HttpResult httpGlobalInit();

// The direction of a speed-test transfer: the operation of KTHTTPClient::measureTransfer and
// CProxyApi::speedTest.
enum SpeedTestOperation : int {
    kSpeedTestUpload = 1,
    kSpeedTestDownload = 2,
};

// What one speed-test transfer measured; the caller starts it with zeros and empty texts.
struct SpeedTestResult {
    std::int32_t localPort = 0;
    std::int32_t remotePort = 0;
    std::string localIp;
    std::string remoteIp;
    std::string hostPop;  // cleaned "x-kt-hostpop" reply header
    std::string hostName; // cleaned "x-kt-hostname" reply header
    double speed = 0.0;   // bytes per second, in the direction of the transfer
    std::uint64_t elapsedMs = 0;
    std::uint64_t bytesMoved = 0; // body bytes sent by an upload, received by a download
};

// The throughput as "<n> Mbps" above 1 Mbit/s, else "<n> Kbps" (4 significant digits);
// empty for a speed of 0 or less.
void formatSpeed(const SpeedTestResult& result, std::string& text);
// The elapsed time as "<n> Milliseconds" below 1 s, else hours, minutes, seconds and
// milliseconds, each only when not 0 ("1 Min 1 Second 500 ms"); empty for 0.
void formatDuration(const SpeedTestResult& result, std::string& text);

// libcurl's timing values of a performed transfer.
enum class TransferInfo {
    totalTime,     // seconds, like every time below
    downloadSpeed, // bytes per second
    nameLookupTime,
    connectTime,
    startTransferTime, // first byte
    appConnectTime,    // TLS handshake done
    preTransferTime,
    redirectTime,
};

// Process-wide user agent of every request: "ktClient" until replaced. Thread-safe.
void setHttpUserAgent(const std::string& agent);
std::string httpUserAgent();

// Process-wide validate-peer-certificate switch. On from the start, so every request is
// verified; turning it off (a developer setting) is logged as a warning on each request.
void setValidatePeerCert(bool on);
bool validatePeerCert();

// Progress-mode transfers (init(true)) stop when they move fewer than one byte per second
// over this window: 30 s. Tests shorten it.
void setStallWindow(std::chrono::milliseconds window);

// Test seam: when it returns true for a libcurl option name ("CURLOPT_URL"), setting that
// option fails as an unknown option would. An empty function (the default) fails nothing.
void setOptionFault(std::function<bool(const char* optionName)> fault);

// OpenSSL's per-certificate verify callback of validated transfers: returns 1 to accept the
// certificate at this depth, 0 to refuse it. Chains OpenSSL cannot complete (errors 18,
// 19, 20, 27) go to the machine's trust decision.
int VerifyServerCACallback(int preverifyOk, X509_STORE_CTX* storeCtx);

// Test seam for that trust decision; null restores verifyPeerCertificate.
using PeerCertificateCheck = bool (*)(X509* cert, stack_st_X509* peerChain);
void setPeerCertificateCheck(PeerCertificateCheck check);

class KTHTTPClient {
public:
    using UserWrite = std::size_t (*)(void* context, const char* data, std::size_t size,
                                      std::size_t count);

    // What the write callback does with each block of the reply body: the values of
    // writeMode. Any other value refuses every block.
    enum WriteMode : std::int32_t {
        kWriteNone = 0,    // no mode: every block is refused
        kWriteBuffer = 2,  // appended to buffer
        kWritePost = 3,    // the same; chosen by setPostData
        kWriteUser = 4,    // handed to userWrite with userContext
        kWriteDiscard = 5, // taken and dropped
    };

    KTHTTPClient();
    ~KTHTTPClient();
    KTHTTPClient(const KTHTTPClient&) = delete;
    KTHTTPClient& operator=(const KTHTTPClient&) = delete;

    // Members give ok or failed unless stated otherwise. A client makes one request: init,
    // settings, perform, cleanup.

    // Global and handle set-up and the fixed option list. progress: install the progress
    // callback (stall watch) in place of the connect and low-speed time-outs.
    HttpResult init(bool progress);
    HttpResult setSSLOptions(bool validate);
    HttpResult setCallbacks();
    // Adds one header line per call.
    HttpResult setHeaders(const std::string& header);
    HttpResult setURL(const std::string& url);
    // An empty proxy sets nothing. Empty credentials are sent as ":".
    HttpResult setProxy(const std::string& proxy, const std::string& credentials);
    HttpResult setInterface(const std::string& name);
    // No proxy at all, not even one named by the environment's proxy variables.
    HttpResult setDirect();
    // The body stays the caller's and must outlive perform. Selects kWritePost.
    HttpResult setPostData(const TransferBuffer& body);
    // A limit on this one request's connection (libcurl's connect time-out, TLS handshake
    // included); the transfer after it has none but what init set.
    HttpResult setConnectTimeout(std::chrono::milliseconds connect);
    // Runs the transfer. The handle stays readable afterwards.
    HttpResult perform();
    // After perform: one of libcurl's timing values; 0 when it has none.
    double transferInfo(TransferInfo which) const;
    // After perform: the captured host headers, the body bytes moved, the local and remote
    // address and port, and the speed of operation (kSpeedTestUpload, else download) into
    // result. Stops with false (logged) at the first address, port or speed libcurl cannot
    // give; the values before it stay filled.
    bool getConnectionInfo(SpeedTestResult& result, int operation);
    // Frees the handle and the header list.
    void cleanup();
    // After perform: true when the request reached the origin (it answered, or a proxy
    // tunnel to it was opened), so trying another proxy could deliver it twice.
    bool originReached() const;

    // A GET into out (length: bytes received on success; responseCode in every case).
    static HttpResult httpGet(const std::string& url, TransferBuffer& out,
                              const ktProxyParams& proxy, const std::string& header,
                              const std::string& interfaceName);
    // httpGet without proxy, or through each proxy in turn until one succeeds or the origin
    // was reached; the result of the last attempt.
    static HttpResult httpGetViaProxies(const std::string& url, TransferBuffer& out,
                                        const ProxySettings& proxies, const std::string& header,
                                        const std::string& interfaceName);
    // A JSON POST of body; the reply goes into reply (may be null: a 1024-byte scratch).
    static HttpResult httpPostJson(const std::string& url, const TransferBuffer& body,
                                   TransferBuffer* reply, const ktProxyParams& proxy,
                                   const std::string& interfaceName,
                                   const std::vector<std::string>& headers);
    // httpPostJson through the proxies as httpGetViaProxies does (null reply: a 256-byte
    // scratch); a successful transfer whose reply fails checkPostReply gives failed.
    static HttpResult httpPost(const std::string& url, const TransferBuffer& body,
                               TransferBuffer* reply, const ProxySettings& proxies,
                               const std::string& interfaceName,
                               const std::vector<std::string>& headers);
    // False only when the reply is JSON whose "status" is neither "success" nor "404"
    // (any case).
    static bool checkPostReply(const std::string& reply);
    // One timed speed-test transfer in progress mode (no connect or low-speed time-out,
    // only the stall watch), following redirects: kSpeedTestUpload POSTs upload as the
    // body, any other operation GETs. The reply body goes into download in both cases
    // (capacity size; length: bytes received); a body that does not fit is bodyRefused.
    // header: one extra line, or empty. On success result gets the elapsed milliseconds
    // and the connection information, the body bytes moved among them: a server may end
    // the transfer early and still answer 200. noResultRecord for a null result.
    static HttpResult measureTransfer(const std::string& url, int operation, TransferBuffer& upload,
                                      TransferBuffer& download, SpeedTestResult* result,
                                      const ktProxyParams& proxy, const std::string& header);
    // measureTransfer without proxy, or through each proxy in turn, with the settings'
    // credentials, until one succeeds or the origin was reached; the result of the last
    // attempt.
    static HttpResult measureTransferViaProxies(const std::string& url, int operation,
                                                TransferBuffer& upload, TransferBuffer& download,
                                                SpeedTestResult* result,
                                                const ProxySettings& proxies,
                                                const std::string& header);
    // A connect-only probe (2 s connect time-out): ok when a connection was made.
    static HttpResult checkConnect(const std::string& url, const ktProxyParams& proxy);

    // State of the one request; owners read it after perform.
    char errorBuffer[2048]; // libcurl's text of a failure
    CURL* handle;
    curl_slist* headerList;
    std::int32_t got200;
    std::int32_t got201;
    long responseCode;
    std::int32_t writeMode; // a WriteMode
    char* buffer;
    std::uint32_t bufferSize;
    std::uint32_t bufferLength;
    UserWrite userWrite;
    void* userContext;
    bool abortRequested;
    bool captureHostHeaders;
    std::string hostPop;  // cleaned "x-kt-hostpop" reply header
    std::string hostName; // cleaned "x-kt-hostname" reply header

    // libcurl callbacks (public for the C trampolines only).
    std::size_t onHeader(const char* data, std::size_t size, std::size_t count);
    std::size_t onWrite(const char* data, std::size_t size, std::size_t count);
    int onProgress(std::int64_t downloaded, std::int64_t uploaded);

private:
    // One request of the static operations, all they differ in (defined in the source).
    struct Request;

    template <typename T>
    HttpResult setOption(const char* name, int option, T value);

    // One attempt of request through proxy; reached: see originReached.
    static HttpResult performOnce(const Request& request, const ktProxyParams& proxy,
                                  bool& reached);
    // request without a proxy, or through each proxy in turn (see throughProxies).
    static HttpResult viaProxies(const Request& request, const ProxySettings& proxies);

    std::chrono::steady_clock::time_point m_stallWindowStart;
    std::int64_t m_stallWindowBytes = 0;
};
