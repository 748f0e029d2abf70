// The proxy-for-URL look-up: a PAC script fetched over http(s) and evaluated by the PAC
// program beside the tool.

#include "ktRestApi/proxy.h"

#include "pacResult.h"

#include "ktDownloader/ktHTTPClient.h"
#include "ktLog/ktLog.h"
#include "ktPlatform/files.h"
#include "ktPlatform/process.h"
#include "ktPlatform/proxySettings.h"
#include "ktPlatform/strings.h"
#include "ktUtils/stringUtil.h"

#include <chrono>
#include <cstdio>
#include <memory>

static const char* const kLogModule = "ktUtil";

namespace {

// A PAC script is a few kilobytes.
constexpr std::size_t kMaxPacScript = 1024 * 1024;
constexpr std::uint32_t kErrorInvalidParameter = 87;
// The bound of a session without a receive time-out of its own.
constexpr int kDefaultDownloadMs = 30000;

bool isHttpUrl(const std::string& url)
{
    const std::string scheme = toLowerAscii(url.substr(0, url.find("://")));
    if (scheme.size() == url.size()) {
        return false;
    }
    return scheme == "http" || scheme == "https";
}

// Shared by downloadScript and collect through userContext; the two flags tell downloadScript why
// collect stopped the transfer.
struct Download {
    std::string body;
    std::chrono::steady_clock::time_point deadline;
    bool tooLarge = false;
    bool tooSlow = false;
};

// Write callback for the PAC download. The size check comes before the append, so the body never
// exceeds kMaxPacScript: with 1,048,000 bytes held, a 1,000-byte write is refused. A return of 0
// instead of length is how the transfer is stopped.
std::size_t collect(void* context, const char* data, std::size_t size, std::size_t count)
{
    Download& download = *static_cast<Download*>(context);
    const std::size_t length = size * count;
    if (download.body.size() + length > kMaxPacScript) {
        download.tooLarge = true;
        return 0;
    }
    // The low-speed limit keeps writes coming; a slow drip still ends here.
    if (std::chrono::steady_clock::now() > download.deadline) {
        download.tooSlow = true;
        return 0;
    }
    download.body.append(data, length);
    return length;
}

// Fetches the script without any proxy. True with the body of a 200 reply.
bool downloadScript(const std::string& url, int timeoutMs, std::string& script)
{
    Download download;
    // One deadline for the whole download, not for each write.
    download.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    KTHTTPClient client;
    // Each step runs only while the one before it returned ok; the first failure is kept in rc and
    // reported below.
    HttpResult rc = client.init(false);
    if (rc == HttpResult::ok) {
        client.writeMode = KTHTTPClient::kWriteUser;
        client.userWrite = &collect;
        client.userContext = &download;
        rc = client.setURL(url);
    }
    if (rc == HttpResult::ok) {
        rc = client.setDirect();
    }
    if (rc == HttpResult::ok) {
        rc = client.perform();
    }
    // The status is read before cleanup releases the client.
    const long status = client.responseCode;
    client.cleanup();
    // The flags are checked first because a transfer stopped by collect also leaves rc failed;
    // this way the log names the real cause.
    if (download.tooLarge) {
        KTLOG(KT_LOG_ERROR, "PAC file larger than %d bytes", static_cast<int>(kMaxPacScript));
        return false;
    }
    if (download.tooSlow) {
        KTLOG(KT_LOG_ERROR, "PAC file download took longer than %d ms", timeoutMs);
        return false;
    }
    // Any reply other than 200 fails, even when it carried a body.
    if (rc != HttpResult::ok || status != 200) {
        KTLOG(KT_LOG_ERROR, "PAC file download failed, result %d, HTTP status %d",
              static_cast<int>(rc), static_cast<int>(status));
        return false;
    }
    script = std::move(download.body);
    return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Opens the path without following a link at it. The result is true only when every byte was
// written and the close succeeded, so an error that shows up only when buffered data is flushed at
// close is still reported.
bool writeScript(const std::string& path, const std::string& script)
{
    std::unique_ptr<std::FILE, FileCloser> file(ktPlatform::openFileNoFollow(path, "wb"));
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(script.data(), 1, script.size(), file.get()) == script.size();
    // release hands the stream over to fclose here, so the deleter does not close it a second
    // time.
    return std::fclose(file.release()) == 0 && written;
}

// Runs the PAC program on the script for url. True with its answer.
bool evaluateScript(const std::string& url, const std::string& script, std::string& answer)
{
    std::string program;
    if (!ktPlatform::programBesideExecutable("ktpacparser", program)) {
        KTLOG(KT_LOG_ERROR, "GetModuleFileName failed %d", ktPlatform::lastError());
        return false;
    }
    // The script is stored as "proxy.pac" in the scratch folder, and the same path is passed to
    // the PAC program's command.
    PacScratchFolder scratch;
    if (!scratch.ok() || !writeScript(scratch.file("proxy.pac"), script)) {
        KTLOG(KT_LOG_ERROR, "failed to store the PAC file, err: %d", ktPlatform::lastError());
        return false;
    }
    return runPacProgram(pacProgramCommand(program, url, scratch.file("proxy.pac")), scratch,
                         answer);
}

} // namespace

// Returns 0 with the proxies joined by ';', or an error code. proxy is cleared first, so it is
// empty on every failure. Only the config-URL mode is served: auto-detect alone gives not-found,
// and no mode flag gives kErrorInvalidParameter.
std::uint32_t getProxyForUrl(const ProxySession& session, const std::wstring& url,
                             const AutoProxyOptions& options, std::wstring& proxy)
{
    proxy.clear();
    if ((options.flags & kAutoProxyConfigUrl) == 0) {
        return (options.flags & kAutoProxyAutoDetect) != 0 ? ktPlatform::kErrorNotFound
                                                           : kErrorInvalidParameter;
    }
    const std::string pacUrl = ktPlatform::toNarrow(options.autoConfigUrl);
    if (!isHttpUrl(pacUrl)) {
        return ktPlatform::kWinHttpUnrecognizedScheme;
    }
    std::string script;
    // A positive session receive time-out bounds the whole script download; 0 or a negative value
    // falls back to 30000 ms.
    const int timeoutMs =
        session.receiveTimeoutMs > 0 ? session.receiveTimeoutMs : kDefaultDownloadMs;
    if (!downloadScript(pacUrl, timeoutMs, script)) {
        return ktPlatform::kWinHttpUnableToDownloadScript;
    }
    std::string answer;
    if (!evaluateScript(ktPlatform::toNarrow(url), script, answer)) {
        return ktPlatform::kWinHttpBadAutoProxyScript;
    }
    std::string joined;
    // Example: entries "a:8080" and "b:3128" give "a:8080;b:3128". An answer that yields no
    // entries leaves proxy empty and still returns 0.
    for (const std::string& entry : pacResultProxies(answer)) {
        if (!joined.empty()) {
            joined += ';';
        }
        joined += entry;
    }
    proxy = ktPlatform::toWide(joined);
    return 0;
}
