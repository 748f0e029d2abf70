// The command outputs of -o as the real binary leaves them in the public folder, where root
// runs first and every account runs after it or beside it: each archive holds its own run's
// outputs whole, and the folder keeps one run's whole output at each name.

#include "ktTest/clientTree.h"
#include "ktTest/connectProxy.h"
#include "ktTest/fakePrograms.h"
#include "ktTest/runner.h"
#include "ktTest/testAccount.h"
#include "ktTest/zipReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct Stat {
    ino_t inode = 0;
    uid_t owner = 0;
    unsigned mode = 0;
};

std::optional<Stat> statOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Stat{st.st_ino, st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

// How often each entry name stands in the archive, and the data of each.
std::map<std::string, std::vector<std::string>> entriesOf(const std::string& archive)
{
    std::map<std::string, std::vector<std::string>> entries;
    if (const auto read = ktTest::readZip(archive)) {
        for (const ktTest::ZipEntry& e : *read) {
            entries[e.name].push_back(e.data);
        }
    }
    return entries;
}

class CommandOutputsTest : public ::testing::Test {
protected:
    CommandOutputsTest()
    {
        // Every account may pass through to what the tests make here, as on a real machine;
        // root's first run makes the public folder, as on every stock system.
        for (const std::string& folder :
             {m_client.tree().root(), m_client.tree().publicRoot(),
              fs::path(m_programs.folder()).parent_path().string(), m_programs.folder()}) {
            ::chmod(folder.c_str(), 0755);
        }
    }

    std::string collection() const { return m_client.tree().publicFolder(); }

    // -o with a bare name, into the public folder, as root or as the account.
    ktTest::RunResult collect(const std::string& name, const ktTest::TestAccount* as = nullptr)
    {
        Env env{{"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())}};
        if (as != nullptr) {
            env.insert(ktTest::runAs(*as));
            env["TMPDIR"] = m_accountTmp;
        } else {
            env["TMPDIR"] = m_client.tree().root();
        }
        return ktTest::runKtdiag({"-o", name}, env);
    }

    // Each output stands once in the archive, whole.
    static void expectOwnOutputs(const std::string& archive)
    {
        const auto entries = entriesOf(archive);
        for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
            const auto found = entries.find(o.name);
            ASSERT_NE(found, entries.end()) << archive << ": " << o.name;
            EXPECT_EQ(found->second, std::vector<std::string>{o.text}) << archive << ": " << o.name;
        }
    }

    // The names in the public folder that the account owns.
    std::vector<std::string> accountsNames(const ktTest::TestAccount& account) const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(collection())) {
            const std::optional<Stat> st = statOf(e.path().string());
            if (st && st->owner == account.uid) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string accountsTmp(const ktTest::TestAccount& account)
    {
        m_accountTmp = m_client.tree().root() + "/account-tmp";
        fs::create_directories(m_accountTmp);
        ktTest::chownTo(m_accountTmp, account);
        return m_accountTmp;
    }

    ktTest::ClientTree m_client;
    ktTest::FakePrograms m_programs;
    ktTest::ClosedPort m_closed;
    std::string m_accountTmp;
};

TEST_F(CommandOutputsTest, AnAccountAfterRootHasItsOwnOutputsAndLeavesRootsAsTheyAre)
{
    // Root's outputs stay at their names as root's private files. An account that runs after
    // it packs its own outputs, each once and whole, never root's (not even one every account
    // may read), and leaves nothing of them in the folder, however often it runs.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    accountsTmp(account);
    const auto root = collect("rootdiag");
    ASSERT_EQ(root.exitCode, 0) << root.err;
    expectOwnOutputs(collection() + "/rootdiag.zip");
    const std::string systemInfo = collection() + "/SystemInfo.log";
    ktTest::writeAll(systemInfo, "root's own system facts");
    ::chmod(systemInfo.c_str(), 0644);
    std::map<std::string, std::pair<Stat, std::string>> roots;
    for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
        const std::string path = collection() + "/" + o.name;
        const std::optional<Stat> st = statOf(path);
        ASSERT_TRUE(st) << o.name;
        EXPECT_EQ(st->owner, 0u) << o.name;
        EXPECT_EQ(st->mode, o.name == std::string("SystemInfo.log") ? 0644u : 0600u) << o.name;
        roots[o.name] = {*st, ktTest::readAll(path)};
    }

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("the account's run " + std::to_string(run));
        const auto r = collect("userdiag", &account);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Successfully saved diagnostics to " + collection() + "/userdiag.zip\n");
        expectOwnOutputs(collection() + "/userdiag.zip");
        for (const auto& [name, was] : roots) {
            const std::string path = collection() + "/" + name;
            const std::optional<Stat> st = statOf(path);
            ASSERT_TRUE(st) << name;
            EXPECT_EQ(st->inode, was.first.inode) << name;
            EXPECT_EQ(st->owner, was.first.owner) << name;
            EXPECT_EQ(st->mode, was.first.mode) << name;
            EXPECT_EQ(ktTest::readAll(path), was.second) << name;
        }
        EXPECT_EQ(accountsNames(account), std::vector<std::string>{"userdiag.zip"});
    }
}

TEST_F(CommandOutputsTest, RunsAtOnceEachPackTheirOwnWholeOutputs)
{
    // Root's and an account's runs started together: every archive holds each output whole,
    // and each name in the folder holds one run's whole output, nothing of the runs else.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    accountsTmp(account);
    const auto first = collect("first");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    constexpr int kRuns = 8;
    std::vector<ktTest::RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            results[i] = collect("run" + std::to_string(i), i % 2 == 0 ? nullptr : &account);
        });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
        expectOwnOutputs(collection() + "/run" + std::to_string(i) + ".zip");
    }
    for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
        EXPECT_EQ(ktTest::readAll(collection() + "/" + o.name), o.text) << o.name;
    }
    std::vector<std::string> archives;
    for (int i = 1; i < kRuns; i += 2) {
        archives.push_back("run" + std::to_string(i) + ".zip");
    }
    EXPECT_EQ(accountsNames(account), archives);
    for (const auto& e : fs::directory_iterator(collection())) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    }
}

} // namespace
