/*
 * Loads the service-provider domain and tenant and the requestEmail flag from ktidpconfig.json
 * under m_location into the object's members, logging the value each one ends up with.
 */
#include "ktConfig/idpConfig.h"

#include "configValue.h"
#include "ktLog/ktLog.h"
#include "ktUtils/fileUtil.h"
#include "ktUtils/jsonUtil.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>

static const char* const kLogModule = "idpConfig";
static const char* const kIdpFileName = "ktidpconfig.json";

const char* const kIdpAuthService = "ktauth";
const char* const kIdpAuthenticatePath = "/ktauth/client/authenticate";
const char* const kIdpGetCertPath = "/ktauth/client/get/cert";

bool idpConfig::readIdpConfig()
{
    const std::wstring path = m_location + L"/" + L"ktidpconfig.json";
    std::string content;
    // An unreadable or empty file gives false before any member is touched, so earlier values stay
    // as they were.
    if (!readFile(path.c_str(), content)) {
        KTLOG(KT_LOG_INFO, "failed to read %s file, %ls", kIdpFileName, path.c_str());
        return false;
    }
    if (content.empty()) {
        KTLOG(KT_LOG_ERROR, "file: %ls is empty", path.c_str());
        return false;
    }
    try {
        boost::property_tree::ptree tree;
        readJsonBounded(content, tree);
        const std::string domain =
            ktConfigValue::text(tree, "serviceProvider.domain").value_or(std::string());
        // A domain shorter than two characters (absent, or "x") keeps the previous m_domain, so a
        // value set earlier survives a file without one.
        if (domain.size() >= 2) {
            m_domain = domain;
        }
        if (m_domain.empty()) {
            KTLOG(KT_LOG_INFO, "idpconfig has service provider domain name empty");
        } else {
            KTLOG(KT_LOG_INFO, "idpconfig has service provider domain name %s", m_domain.c_str());
        }
        const std::string tenant =
            ktConfigValue::text(tree, "serviceProvider.tenant").value_or(std::string());
        // An empty or absent tenant likewise keeps the previous m_tenant.
        if (!tenant.empty()) {
            m_tenant = tenant;
        }
        if (m_tenant.empty()) {
            KTLOG(KT_LOG_INFO, "idpconfig has service provider tenant name empty");
        } else {
            KTLOG(KT_LOG_INFO, "idpconfig has service provider tenant name %s", m_tenant.c_str());
        }
        // Unlike the two texts, a missing or unreadable flag always resets m_requestEmail to
        // false.
        m_requestEmail = ktConfigValue::getBool(tree, "requestEmail").value_or(false);
        KTLOG(KT_LOG_INFO, "%s: %d", "requestEmail", m_requestEmail ? 1 : 0);
    } catch (const std::exception& e) {
        // The file was there and was read: it counts as loaded, with what was read before
        // the error.
        KTLOG(KT_LOG_ERROR, "%s parsing error: %s", kIdpFileName, e.what());
    }
    return true;
}
