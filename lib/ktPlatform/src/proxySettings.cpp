#include "ktPlatform/proxySettings.h"

#include "ktPlatform/folders.h"
#include "ktPlatform/jsonDepth.h"
#include "ktPlatform/strings.h"
#include "identity.h"
#include "platformText.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <optional>
#include <sstream>

namespace ktPlatform {

namespace {

namespace pt = boost::property_tree;

constexpr int kMaxSettingsDepth = 4;

bool settingsPath(std::string& path)
{
    std::optional<std::string> forced = getEnv("KTDIAG_PROXY_SETTINGS_FILE");
    if (forced && !forced->empty()) {
        path = *forced;
        return true;
    }
    Token token;
    if (!lookupUser(currentFsUid(), token) || token.home.empty()) {
        errno = ENOENT;
        return false;
    }
    path = token.home + "/.config/kestrani/proxy-settings.json";
    return true;
}

// A string member: absent gives empty; an object or array is refused.
bool textMember(const pt::ptree& tree, const char* name, std::string& value)
{
    const auto child = tree.get_child_optional(name);
    if (!child) {
        value.clear();
        return true;
    }
    if (!child->empty()) {
        return false;
    }
    value = child->data();
    return true;
}

bool parseSettings(const std::string& text, UserProxyConfig& config)
{
    if (!jsonNestingWithin(text, kMaxSettingsDepth)) {
        return false;
    }
    pt::ptree tree;
    try {
        std::istringstream in(text);
        pt::read_json(in, tree);
    } catch (const std::exception&) {
        return false;
    }
    std::string autoDetect;
    std::string pacUrl;
    std::string proxy;
    std::string bypass;
    if (!textMember(tree, "autoDetect", autoDetect) || !textMember(tree, "autoConfigUrl", pacUrl) ||
        !textMember(tree, "proxy", proxy) || !textMember(tree, "proxyBypass", bypass)) {
        return false;
    }
    if (autoDetect == "true" || autoDetect == "1") {
        config.autoDetect = true;
    } else if (autoDetect.empty() || autoDetect == "false" || autoDetect == "0") {
        config.autoDetect = false;
    } else {
        return false;
    }
    config.autoConfigUrl = toWide(pacUrl);
    config.proxy = toWide(proxy);
    config.proxyBypass = toWide(bypass);
    return true;
}

// scheme://user:password@host:port of a proxy variable, without path, query or fragment;
// empty when no host remains. The user information stays: the proxy needs it.
std::string proxyOfVariable(const std::string& value)
{
    std::string scheme;
    std::string rest = value;
    const std::string::size_type sep = rest.find("://");
    if (sep != std::string::npos) {
        scheme = rest.substr(0, sep + 3);
        rest.erase(0, sep + 3);
    }
    // A password may hold '/', '?' or '#'; the authority ends at the first of them after the
    // last '@'.
    const std::string::size_type at = rest.rfind('@');
    const std::string::size_type hostStart = at == std::string::npos ? 0 : at + 1;
    const std::string::size_type end = rest.find_first_of("/?#", hostStart);
    if (end != std::string::npos) {
        rest.erase(end);
    }
    return rest.size() <= hostStart ? std::string() : scheme + rest;
}

} // namespace

bool userProxyConfig(UserProxyConfig& config)
{
    config = UserProxyConfig{};
    std::string path;
    if (!settingsPath(path)) {
        return false;
    }
    std::string text;
    if (readSmallFile(path, text)) {
        if (!parseSettings(text, config)) {
            config = UserProxyConfig{};
            errno = EINVAL;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    if (config.proxy.empty()) {
        std::optional<std::string> env = getEnv("https_proxy");
        if (!env || env->empty()) {
            env = getEnv("HTTPS_PROXY");
        }
        if (env) {
            config.proxy = toWide(proxyOfVariable(*env));
        }
    }
    return true;
}

} // namespace ktPlatform
