/*
 * Decrypts stored proxy credentials with the machine's product id as the key, and keeps the shared
 * list of user-configured proxies together with those found reachable. A reachability check
 * flushes the old result, starts one thread per user-product record to try a connection through
 * it, joins them all, and returns what the threads recorded. Both lists are guarded by m_mutex. A
 * call with check false only returns the last result, so setUserProxies and a checking call have
 * to come first for that result to hold anything.
 */
#include "ktRestApi/proxyUtils.h"

#include "ktCrypto/ktEncryptedFile.h"
#include "ktCrypto/ktEncryption.h"
#include "ktDownloader/ktHTTPClient.h"
#include "ktLog/ktLog.h"
#include "ktUtils/urlUtil.h"
#include "ktUtils/osUtils.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <climits>
#include <exception>

static const char* const kLogModule = "proxyUtils";
static const char* const kProbeModule = "ProxyHealthCheck";

namespace {

// Stored values depend on this vector and on the product id being the key.
const char* const kCredentialsIv = "vevodeziradire52";

} // namespace

// Base64-decodes stored and decrypts it; plain is empty on every false return.
bool decryptProxyCredentials(const std::string& stored, std::string& plain)
{
    plain.clear();
    if (stored.empty()) {
        return false;
    }
    std::string productId;
    if (!getProductId(productId)) {
        KTLOG(KT_LOG_ERROR, "failed to retrive system product id");
        return false;
    }
    // base64Decode takes an unsigned int length, so anything past UINT_MAX bytes is left off.
    const unsigned int length =
        static_cast<unsigned int>(std::min<std::size_t>(stored.size(), UINT_MAX));
    const std::string cipherText = base64Decode(stored.data(), length);
    std::string key = productId;
    std::string iv = kCredentialsIv;
    if (!ktDecrypt(key, iv, cipherText, plain)) {
        KTLOG(KT_LOG_ERROR, "failed to encrypt proxy credentials");
        plain.clear();
        return false;
    }
    return true;
}

CProxyHealthCheck& CProxyHealthCheck::instance()
{
    // A function-local static, initialised once even when first reached from several threads.
    static CProxyHealthCheck shared;
    return shared;
}

void CProxyHealthCheck::setUserProxies(const std::vector<ExternalProxyRecord>& records)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Replaces the whole record list; the reachable list is left as it was.
    m_userProxies = records;
    KTLOG(KT_LOG_INFO, "Configured External Proxy List count %d",
          static_cast<int>(m_userProxies.size()));
}

void CProxyHealthCheck::startProbe(boost::thread_group& group, const std::string& url,
                                   const ktProxyParams& params)
{
    // url and params are captured by value so the thread does not depend on the caller's locals;
    // this is captured as a pointer, which the static instance keeps valid.
    group.create_thread([this, url, params] {
        // Nothing may leave a thread's function.
        try {
            checkProxy(url, params);
        } catch (const std::exception& e) {
            KTLOG_M(kProbeModule, KT_LOG_ERROR, "probe of %s failed: %s",
                    proxyForLog(params.proxy).c_str(), e.what());
        }
    });
}

std::vector<std::string> CProxyHealthCheck::checkUserProxies(const std::string& url, bool check)
{
    if (!check) {
        boost::mutex::scoped_lock lock(m_mutex);
        KTLOG(KT_LOG_INFO, "User configured reachable proxy count %d",
              static_cast<int>(m_reachableProxies.size()));
        return m_reachableProxies;
    }
    boost::thread_group probes;
    // Flushed before probing, so the result holds only this round's answers.
    flushReachableProxies();
    // libcurl's global set-up must be complete before clients run on several threads.
    if (httpGlobalInit() == HttpResult::ok) {
        // The lock is held only while threads are started; probes that finish early wait for it in
        // checkProxy. join_all runs after this scope ends, because joining while holding the lock
        // would deadlock.
        boost::mutex::scoped_lock lock(m_mutex);
        for (const ExternalProxyRecord& record : m_userProxies) {
            if (record.product != kUserProxyProduct) {
                continue;
            }
            ktProxyParams params;
            // A port of 0 means the host alone; host "px" with port 8080 gives "px:8080".
            params.proxy =
                record.port == 0 ? record.host : record.host + ":" + std::to_string(record.port);
            try {
                startProbe(probes, url, params);
            } catch (const std::exception& e) {
                KTLOG(KT_LOG_ERROR, "Failed to start the reachability check of proxy %s: %s",
                      proxyForLog(params.proxy).c_str(), e.what());
            }
        }
    }
    // If global init failed, the group is empty and the join returns at once, giving an empty
    // list.
    probes.join_all();
    boost::mutex::scoped_lock lock(m_mutex);
    KTLOG(KT_LOG_DEBUG, "User configured reachable proxy count %d (after reachability check)",
          static_cast<int>(m_reachableProxies.size()));
    // The order is the order in which the probes finished, not the record order.
    return m_reachableProxies;
}

// Runs on a probe thread; the lock is taken only to append a reachable proxy.
void CProxyHealthCheck::checkProxy(const std::string& url, const ktProxyParams& params)
{
    if (KTHTTPClient::checkConnect(url, params) == HttpResult::ok) {
        boost::mutex::scoped_lock lock(m_mutex);
        KTLOG_M(kProbeModule, KT_LOG_INFO, "User configured Proxy %s is reachable",
                proxyForLog(params.proxy).c_str());
        m_reachableProxies.push_back(params.proxy);
        return;
    }
    KTLOG_M(kProbeModule, KT_LOG_INFO, "User configured Proxy %s is not reachable",
            proxyForLog(params.proxy).c_str());
}

void CProxyHealthCheck::flushReachableProxies()
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (!m_reachableProxies.empty()) {
        KTLOG(KT_LOG_INFO, "Flushes reachable proxies %d",
              static_cast<int>(m_reachableProxies.size()));
        m_reachableProxies.clear();
    }
}
