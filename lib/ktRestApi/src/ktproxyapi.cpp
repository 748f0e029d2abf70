/*
 * Runs one proxy speed test: a zeroed payload of one of three fixed sizes is either sent as the
 * upload body or filled by the download, through the proxies and credentials the configuration
 * gives. `speedTest` checks its configuration, buffer, size label, operation and host before
 * anything is transferred. After the transfer it reports success only when the client returned ok
 * and exactly `size` bytes moved. It then logs the throughput and elapsed time formatted from the
 * result.
 */
#include "ktRestApi/ktproxyapi.h"

#include "ktLog/ktLog.h"

#include <memory>
#include <new>
#include <vector>

static const char* const kLogModule = "ktproxyapi";

namespace {

// Room for the upload's reply, which the test does not read.
constexpr std::uint32_t kUploadReplySize = 65536;

// The label of a payload size, as the URL and the messages name it; null for other sizes.
const char* sizeLabel(std::uint32_t size)
{
    // Only these exact byte counts have a label, and any other size makes `speedTest` fail with
    // "Invalid file size selection". For example, 10485760 (10 × 1048576) gives "10mb", while
    // 10000000 gives null.
    switch (size) {
    case 1048576:
        return "1mb";
    case 10485760:
        return "10mb";
    case 104857600:
        return "100mb";
    default:
        return nullptr;
    }
}

} // namespace

CProxyApi::CProxyApi(const std::string& host) : CRestApi(host) {}

CProxyApi::~CProxyApi() = default;

bool CProxyApi::speedTest(int operation, std::uint32_t size, SpeedTestResult* result)
{
    if (m_config == nullptr) {
        KTLOG(KT_LOG_ERROR, "Speed Test has no configuration");
        return false;
    }
    // Zeroed; released on every path.
    std::unique_ptr<char[]> payload(new (std::nothrow) char[size]());
    if (!payload) {
        KTLOG(KT_LOG_ERROR, "failed to allocate memory of size = %u", size);
        return false;
    }

    m_config->detectAddonProxies();
    // The settings are copied and given the account credentials here, so the transfer gets both in
    // one value.
    ProxySettings proxies = m_config->requestProxySettings();
    proxies.credentials = m_config->getProxyCredentials();

    const char* label = sizeLabel(size);
    if (label == nullptr) {
        KTLOG(KT_LOG_ERROR, "Invalid file size selection");
        return false;
    }
    const std::string host = m_config->speedTestHost();

    TransferBuffer upload;
    TransferBuffer download;
    std::vector<char> reply;
    std::string header;
    std::string url;
    if (operation == kSpeedTestUpload) {
        // For an upload, the payload is the body sent out, and the separate 64 KiB `reply` buffer
        // only takes the server's answer.
        upload.data = payload.get();
        upload.size = size;
        reply.assign(kUploadReplySize, '\0');
        download.data = reply.data();
        download.size = kUploadReplySize;
        // No "Expect: 100-continue": the body goes out at once.
        header = "Expect:";
        url = "https://" + host + "/uploadsize=" + label;
        KTLOG(KT_LOG_INFO, "Performing upload Speed Test for %s file size", label);
    } else if (operation == kSpeedTestDownload) {
        // For a download, the payload buffer receives the body, so it has room for exactly `size`
        // bytes. The header stays empty.
        download.data = payload.get();
        download.size = size;
        url = "https://" + host + "/downloadsize=" + label;
        KTLOG(KT_LOG_INFO, "Performing download Speed Test for %s file size", label);
    } else {
        KTLOG(KT_LOG_ERROR, "Invalid Speed Test operation selected %d.", operation);
        return false;
    }
    if (host.empty()) {
        KTLOG(KT_LOG_ERROR, "Speed Test host is not configured");
        return false;
    }

    const HttpResult rc = KTHTTPClient::measureTransferViaProxies(url, operation, upload, download,
                                                                  result, proxies, header);
    if (rc != HttpResult::ok) {
        KTLOG(KT_LOG_ERROR, "Speed Test failed, operationType = %d Error: %d", operation,
              static_cast<int>(rc));
        return false;
    }
    // A 200 says nothing of the payload: a server, a captive portal or a proxy's block page
    // may end either direction early.
    if (result->bytesMoved != size) {
        KTLOG(KT_LOG_ERROR, "Speed Test failed, operationType = %d: %llu of %u bytes moved",
              operation, static_cast<unsigned long long>(result->bytesMoved), size);
        return false;
    }
    // The speed and duration strings are built only from a result whose byte count matched `size`.
    std::string speed;
    std::string duration;
    formatSpeed(*result, speed);
    formatDuration(*result, duration);
    KTLOG(KT_LOG_INFO,
          "Speed Test Successful for %s file size. Throughput = %s, elapsed time = %s.", label,
          speed.c_str(), duration.c_str());
    return true;
}
