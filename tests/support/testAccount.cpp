/*
 * Makes and prepares real system accounts for tests that run code as another user, which needs
 * root. Missing accounts and groups are created with useradd, groupadd and usermod, retrying while
 * other tests hold their lock. Other helpers give folders and paths to an account, grant it write
 * access through a POSIX access list, and fake an active console session.
 */
#include "ktTest/testAccount.h"

#include "ktTest/runner.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ktTest {

namespace {

std::optional<TestAccount> lookUp(const std::string& name)
{
    // getpwnam_r copies the passwd strings into this buffer; any failure, including a buffer too
    // small, and an unknown name both give nullopt.
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    TestAccount account;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.name = pw.pw_name;
    account.home = pw.pw_dir;
    return account;
}

std::string systemProgram(const std::string& name)
{
    for (const std::string folder : {"/usr/sbin/", "/sbin/"}) {
        if (::access((folder + name).c_str(), X_OK) == 0) {
            return folder + name;
        }
    }
    return std::string();
}

bool inGroup(const TestAccount& account, const std::string& group)
{
    const struct group* entry = ::getgrnam(group.c_str());
    if (entry == nullptr) {
        return false;
    }
    // Only the group's listed members count, so an account whose primary group this is but which
    // is not listed reads as outside it.
    for (char* const* member = entry->gr_mem; *member != nullptr; ++member) {
        if (account.name == *member) {
            return true;
        }
    }
    return false;
}

// Gives the account the supplementary group, made when missing.
bool joinGroup(const TestAccount& account, const std::string& group, std::string& why)
{
    // Another test may be changing the group files at the same time: the tools then fail on
    // their lock.
    for (int attempt = 0; !inGroup(account, group) && attempt < 20; ++attempt) {
        if (::getgrnam(group.c_str()) == nullptr) {
            runProgram(systemProgram("groupadd"), {"--system", group});
        }
        const RunResult r = runProgram(systemProgram("usermod"), {"-a", "-G", group, account.name});
        // Success is judged by rereading the group database, not by usermod's exit status; why
        // keeps only the last failed attempt's error output.
        if (!inGroup(account, group)) {
            why = "usermod " + account.name + " failed: " + r.err;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return inGroup(account, group);
}

// The account name, made with its home /home/<name> when it is missing (a system account,
// or a person's with a uid from UID_MIN on), and given the supplementary group extraGroup
// unless that is empty.
std::optional<TestAccount> accountNamed(const std::string& name, const std::string& extraGroup,
                                        std::string& why, bool systemAccount = true)
{
    if (::geteuid() != 0) {
        why = "acting as another account needs root";
        return std::nullopt;
    }
    // An existing account is reused as it is, and useradd runs only while the lookup still fails,
    // at most 20 times with 100 ms pauses.
    std::optional<TestAccount> account = lookUp(name);
    const std::string program = systemProgram("useradd");
    // Another test may be making it at the same time: useradd then fails on its lock.
    for (int attempt = 0; !account && attempt < 20; ++attempt) {
        if (program.empty()) {
            why = "no useradd to make the test account " + name;
            return std::nullopt;
        }
        std::vector<std::string> args = {
            "--user-group", "--create-home",     "--home-dir", "/home/" + name,
            "--shell",      "/usr/sbin/nologin", name};
        if (systemAccount) {
            args.insert(args.begin(), "--system");
        }
        const RunResult r = runProgram(program, args);
        account = lookUp(name);
        if (!account) {
            why = "useradd " + name + " failed: " + r.err;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!account) {
        return std::nullopt;
    }
    // The home may be missing when the account came from elsewhere.
    std::error_code ec;
    fs::create_directories(account->home, ec);
    // The home is given to the account and set to 0755 even when it already existed, so other
    // accounts can search into it.
    if (::chown(account->home.c_str(), account->uid, account->gid) != 0 ||
        ::chmod(account->home.c_str(), 0755) != 0) {
        why = "cannot prepare " + account->home;
        return std::nullopt;
    }
    if (!extraGroup.empty() && !joinGroup(*account, extraGroup, why)) {
        return std::nullopt;
    }
    return account;
}

} // namespace

std::optional<TestAccount> testAccount(std::string& why)
{
    return accountNamed("ktdiag-test", kTestAccountGroup, why);
}

std::optional<TestAccount> secondTestAccount(std::string& why)
{
    return accountNamed("ktdiag-test2", "", why);
}

std::optional<TestAccount> personTestAccount(std::string& why)
{
    return accountNamed("ktdiag-person", kPersonAccountGroup, why, false);
}

// Picks random names t<number> under the home until mkdir succeeds, retrying only when the name is
// taken; any other error throws.
AccountFolder::AccountFolder(const TestAccount& account)
{
    std::random_device random;
    for (;;) {
        m_path = account.home + "/t" + std::to_string(random());
        if (::mkdir(m_path.c_str(), 0755) == 0) {
            break;
        }
        if (errno != EEXIST) {
            throw std::runtime_error("cannot create " + m_path);
        }
    }
    chownTo(m_path, account);
}

AccountFolder::AccountFolder(const TestAccount& account, const std::string& name)
    : m_path(account.home + "/" + name)
{
    if (::mkdir(m_path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot create " + m_path);
    }
    chownTo(m_path, account);
}

AccountFolder::~AccountFolder()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

void chownTo(const std::string& path, const TestAccount& account)
{
    // lchown changes a symbolic link itself rather than its target.
    if (::lchown(path.c_str(), account.uid, account.gid) != 0) {
        throw std::runtime_error("cannot give " + path + " to the test account");
    }
}

std::pair<std::string, std::optional<std::string>> runAs(const TestAccount& account)
{
    // Example: uid 998 and gid 997 give the value "998:997"; the pair has the shape ScopedEnv's
    // constructor takes.
    return {"KT_TEST_AS", std::to_string(account.uid) + ":" + std::to_string(account.gid)};
}

void grantWriteByAccessList(const std::string& path, const TestAccount& account)
{
    // The kernel's form of an access list: a version, then entries sorted by tag and id.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kVersion = 2;
    constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot look at " + path);
    }
    // Takes one octal digit of the mode: shifts 6, 3 and 0 give the owner, group and others bits,
    // so mode 0750 yields 7, 5 and 0.
    const auto bits = [&](int shift) {
        return static_cast<std::uint16_t>((st.st_mode >> shift) & 7);
    };
    // The mask is 7 so it does not cut down the named account's rights; the other entries copy the
    // current mode, so the owner, group and others keep their present access.
    const Entry entries[] = {
        {0x01, bits(6), kNoId}, // the owner
        {0x02, 7, account.uid}, // the account: read, write, search
        {0x04, bits(3), kNoId}, // the owning group
        {0x10, 7, kNoId},       // the mask
        {0x20, bits(0), kNoId}, // others
    };
    // The value is the 4-byte version followed by the entries, 8 bytes each, 44 bytes in all, in
    // the machine's byte order.
    std::string value(reinterpret_cast<const char*>(&kVersion), sizeof(kVersion));
    value.append(reinterpret_cast<const char*>(entries), sizeof(entries));
    if (::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
        throw std::runtime_error("cannot give " + path +
                                 " an access list: " + std::strerror(errno));
    }
}

// Each initializer reads an earlier member, so m_dir must be declared before m_folder and m_folder
// before m_env.
ConsoleSession::ConsoleSession(std::uint32_t uid)
    : m_folder(m_dir.path() + "/sessions"), m_env("KTDIAG_SESSIONS_DIR", m_folder),
      m_own("KTDIAG_SESSION_ID", std::string("1"))
{
    fs::create_directory(m_folder);
    // The file describes session 1 as an active user session on seat0 owned by uid, matching the
    // KTDIAG_SESSION_ID set above.
    writeAll(m_folder + "/1",
             "UID=" + std::to_string(uid) + "\nSTATE=active\nCLASS=user\nACTIVE=1\nSEAT=seat0\n");
    ::chmod(m_dir.path().c_str(), 0755);
    ::chmod(m_folder.c_str(), 0755);
    ::chmod((m_folder + "/1").c_str(), 0644);
}

} // namespace ktTest
