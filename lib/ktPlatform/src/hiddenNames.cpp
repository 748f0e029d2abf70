#include "ktPlatform/hiddenNames.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sys/random.h>

namespace ktPlatform {

namespace {

// "." and the six letters or digits.
constexpr std::size_t kSuffixLength = 7;

std::atomic<NameSuffixSource> g_suffixSource{nullptr};

} // namespace

std::string hiddenName(const std::string& name, const std::string& suffix)
{
    return "." + name + "." + suffix;
}

std::string nameHiddenBeside(const std::string& hidden)
{
    const std::size_t n = hidden.size();
    if (n <= kSuffixLength + 1 || hidden[0] != '.' || hidden[n - kSuffixLength] != '.') {
        return std::string();
    }
    const bool suffix = std::all_of(hidden.end() - kSuffixLength + 1, hidden.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
    return suffix ? hidden.substr(1, n - kSuffixLength - 1) : std::string();
}

std::string randomSuffix()
{
    if (const NameSuffixSource source = g_suffixSource.load()) {
        return source();
    }
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return std::string();
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kLetters[b % (sizeof(kLetters) - 1)];
    }
    return suffix;
}

void setNameSuffixSource(NameSuffixSource source)
{
    g_suffixSource.store(source);
}

} // namespace ktPlatform
