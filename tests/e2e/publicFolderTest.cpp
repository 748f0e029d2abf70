// The public folder as the real binary finds it: the layouts of common systems, as root and
// as an ordinary account, and every reason the log is off said where a person sees it.

#include "ktTest/clientTree.h"
#include "ktTest/connectProxy.h"
#include "ktTest/fakePrograms.h"
#include "ktTest/runner.h"
#include "ktTest/testAccount.h"
#include "ktTest/zipReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ktTest::countOf;

using Env = std::map<std::string, std::optional<std::string>>;

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void chgrp(const std::string& path, const char* group)
{
    const struct group* entry = ::getgrnam(group);
    if (entry == nullptr || ::chown(path.c_str(), 0, entry->gr_gid) != 0) {
        throw std::runtime_error(std::string("cannot give ") + path + " to group " + group);
    }
}

class PublicFolderTest : public ::testing::Test {
protected:
    PublicFolderTest()
    {
        // Every account may pass through to what the tests make here, as on a real machine.
        for (const std::string& folder :
             {m_client.tree().root(), fs::path(m_programs.folder()).parent_path().string(),
              m_programs.folder()}) {
            ::chmod(folder.c_str(), 0755);
        }
    }

    // -o into folder/name.zip with $PUBLIC at publicRoot, as root or as the account.
    ktTest::RunResult collect(const std::string& publicRoot, const std::string& archive,
                              const ktTest::TestAccount* as = nullptr,
                              const std::string& tmp = std::string(), Env env = {})
    {
        env.insert({{"PUBLIC", publicRoot},
                    {"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())},
                    {"TMPDIR", tmp.empty() ? m_client.tree().root() : tmp}});
        if (as != nullptr) {
            env.insert(ktTest::runAs(*as));
        }
        return ktTest::runKtdiag({"-o", archive}, env);
    }

    // A folder of the account's own below the tree, for its archive and temporary files.
    std::string accountsFolder(const std::string& name, const ktTest::TestAccount& account)
    {
        const std::string folder = m_client.tree().root() + "/" + name;
        fs::create_directories(folder);
        ktTest::chownTo(folder, account);
        return folder;
    }

    ktTest::ClientTree m_client;
    ktTest::FakePrograms m_programs;
    ktTest::ClosedPort m_closed;
};

TEST_F(PublicFolderTest, TheLayoutsOfCommonSystemsAreUsedByRootAndByAnOrdinaryAccount)
{
    // Debian and Fedora's /var/log is root:root 0755, Ubuntu's root:syslog 0775; a system may
    // link /var/log elsewhere; an administrator may put a person in the group or give one
    // write through an access list. Root makes the public folder there and any account then
    // logs into it and collects from it. An ordinary account that comes first makes nothing in
    // a folder that is not its own, even where it may write: root's later runs would refuse
    // a public folder of that account's.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    KT_TEST_PERSON_ACCOUNT_OR_SKIP(person);
    struct Case {
        const char* what;
        std::function<std::string(const std::string& base)> layout; // gives $PUBLIC
        bool accountFirst = false;
    };
    const auto logFolder = [](const std::string& base, unsigned mode, const char* group) {
        const std::string folder = base + "/var/log";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), mode);
        chgrp(folder, group);
        return folder;
    };
    const Case cases[] = {
        {"root:root 0755", [&](const std::string& base) { return logFolder(base, 0755, "root"); }},
        {"root and a system account's group, 0775",
         [&](const std::string& base) { return logFolder(base, 0775, ktTest::kTestAccountGroup); }},
        {"root and a group with a person in it, 0775",
         [&](const std::string& base) {
             return logFolder(base, 0775, ktTest::kPersonAccountGroup);
         }},
        {"root:root with an access list that lets a person write",
         [&](const std::string& base) {
             const std::string folder = logFolder(base, 0755, "root");
             ktTest::grantWriteByAccessList(folder, person);
             return folder;
         }},
        {"a link of root's from var/log to volatile/log",
         [&](const std::string& base) {
             const std::string target = logFolder(base + "/volatile", 0755, "root");
             fs::create_directories(base + "/var");
             fs::create_directory_symlink(target, base + "/var/log");
             return base + "/var/log";
         }},
        {"root and the account's group, 0775, the account first",
         [&](const std::string& base) { return logFolder(base, 0775, ktTest::kTestAccountGroup); },
         true},
        {"root:root with an access list that lets the account write, the account first",
         [&](const std::string& base) {
             const std::string folder = logFolder(base, 0755, "root");
             ktTest::grantWriteByAccessList(folder, account);
             return folder;
         },
         true},
    };
    const std::string out = accountsFolder("out", account);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = m_client.tree().root() + "/layout" + std::to_string(++n);
        fs::create_directories(base);
        ::chmod(base.c_str(), 0755);
        const std::string publicRoot = c.layout(base);
        const std::string folder = publicRoot + "/Kestrani";

        if (c.accountFirst) {
            const std::string archive = out + "/first" + std::to_string(n) + ".zip";
            const auto first = collect(publicRoot, archive, &account, out);
            EXPECT_EQ(first.exitCode, 2);
            EXPECT_EQ(first.err, "Log off: " + folder +
                                     " is not used: cannot be made: only root makes it in " +
                                     publicRoot + "\n");
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "made by the account";
        }

        const std::string rootsArchive = base + "/roots.zip";
        const auto byRoot = collect(publicRoot, rootsArchive);
        EXPECT_EQ(byRoot.exitCode, 0) << byRoot.out << byRoot.err;
        EXPECT_EQ(byRoot.err, "");
        EXPECT_EQ(modeOf(folder), 01777u) << "made by root's run";
        EXPECT_TRUE(ktTest::readZip(rootsArchive));

        const std::string accountsArchive = out + "/layout" + std::to_string(n) + ".zip";
        const auto byAccount = collect(publicRoot, accountsArchive, &account, out);
        EXPECT_EQ(byAccount.exitCode, 0) << byAccount.out << byAccount.err;
        EXPECT_EQ(byAccount.err, "");
        EXPECT_EQ(byAccount.out, "Successfully saved diagnostics to " + accountsArchive + "\n");
        const std::string log = ktTest::readAll(folder + "/ktdebuglog.log");
        EXPECT_EQ(countOf(log, "Saved diagnostics to " + rootsArchive + " successfully"), 1u);
        EXPECT_EQ(countOf(log, "Saved diagnostics to " + accountsArchive + " successfully"), 1u);
        EXPECT_TRUE(ktTest::readZip(accountsArchive));
        struct stat st {};
        EXPECT_EQ(::stat(accountsArchive.c_str(), &st) == 0 ? st.st_uid : 0u, account.uid);
    }
}

TEST_F(PublicFolderTest, EveryReasonTheLogIsOffIsSaidOnceAndTheCollectionFails)
{
    // The public folder is also the collection folder: without it no run collects, and the
    // person who runs the tool is told why, with the folder and the cause.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    const std::string base = m_client.tree().root() + "/reasons";
    struct Case {
        const char* what;
        std::function<void()> layout;
        std::string publicRoot;
        bool asAccount;
        std::string cause; // after "<public folder> is not used: "
    };
    const Case cases[] = {
        {"an ordinary account where the folder is not made yet",
         [&] { fs::create_directories(base + "/a/log"); }, base + "/a/log", true,
         "cannot be made: only root makes it in " + base + "/a/log"},
        {"$PUBLIC missing", [] {}, base + "/b/log", false, base + "/b: No such file or directory"},
        {"a dangling link on the way",
         [&] {
             fs::create_directories(base + "/c");
             fs::create_directory_symlink(base + "/c/gone", base + "/c/log");
         },
         base + "/c/log", false, base + "/c/gone: No such file or directory"},
        {"a file where a folder should be",
         [&] {
             fs::create_directories(base + "/d");
             ktTest::writeAll(base + "/d/log", "");
         },
         base + "/d/log", false, base + "/d/log is not a folder"},
        {"a file at the public folder's name",
         [&] {
             fs::create_directories(base + "/e/log");
             ktTest::writeAll(base + "/e/log/Kestrani", "");
         },
         base + "/e/log", false, base + "/e/log/Kestrani is not a folder"},
    };
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    const std::string out = accountsFolder("out", account);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.layout();
        const std::string archive = out + "/diag.zip";
        const auto r = collect(c.publicRoot, archive, c.asAccount ? &account : nullptr, out);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "Failed to save diagnostics to " + archive + "\n");
        EXPECT_EQ(r.err, "Log off: " + c.publicRoot + "/Kestrani is not used: " + c.cause + "\n");
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::is_directory(c.publicRoot + "/Kestrani")) << "made all the same";
    }
}

TEST_F(PublicFolderTest, AnOrdinaryAccountMakesThePublicFolderInAFolderOfItsOwn)
{
    // $PUBLIC in the account's own folder, or below a folder it owns: each folder on the way
    // is judged by the owner the walk saw, so the account makes the public folder there,
    // shares it and collects into it, with root no party to it.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    const std::string own = accountsFolder("own", account);
    const struct {
        const char* what;
        std::string publicRoot;
    } cases[] = {
        {"its own folder", own},
        {"below a folder of its own", own + "/deeper/still"},
    };
    fs::create_directories(own + "/deeper/still");
    ktTest::chownTo(own + "/deeper", account);
    ktTest::chownTo(own + "/deeper/still", account);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = c.publicRoot + "/Kestrani/diag.zip";
        const auto r = collect(c.publicRoot, archive, &account, own);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(modeOf(c.publicRoot + "/Kestrani"), 01777u);
        EXPECT_TRUE(fs::exists(c.publicRoot + "/Kestrani/ktdebuglog.log"));
        EXPECT_FALSE(ktTest::zipNames(ktTest::readZip(archive)).empty());
    }
}

TEST_F(PublicFolderTest, OneMadeWhereNoBirthTimeIsKeptKeepsItsModeAndTheRunSaysSo)
{
    // Below a folder its group may write, on a file system without birth times, the folder
    // made cannot be told from one put there meanwhile: it is used as it is, and whoever runs
    // the tool is told once why, and how an administrator shares it.
    const std::string base = m_client.tree().root() + "/nobirth";
    fs::create_directories(base + "/log");
    ::chmod(base.c_str(), 0755);
    ::chmod((base + "/log").c_str(), 0775);
    chgrp(base + "/log", ktTest::kTestAccountGroup);
    const std::string folder = base + "/log/Kestrani";
    const Env noBirthTimes{{"KTDIAG_NO_BIRTH_TIMES", "1"}};

    const auto first = collect(base + "/log", base + "/first.zip", nullptr, "", noBirthTimes);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "Log folder: " + folder +
                             " keeps its mode: its file system keeps no birth times, so it cannot "
                             "be told from a folder put at its name; an administrator shares it "
                             "with chmod 1777 " +
                             folder + "\n");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(ktTest::readZip(base + "/first.zip"));

    const auto later = collect(base + "/log", base + "/later.zip", nullptr, "", noBirthTimes);
    EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
    EXPECT_EQ(later.err, "") << "found there: it keeps its mode as any folder found there";
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(PublicFolderTest, AnOrdinaryAccountsKeptArchiveIsLeftOutOfRootsNextArchive)
{
    // Root's archive holds the name an ordinary account asks for, so that account's finished
    // archive is kept under its hidden name; it is an archive all the same, and archives do
    // not nest.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    const std::string publicRoot = m_client.tree().publicRoot();
    const std::string folder = m_client.tree().publicFolder();
    ::chmod(publicRoot.c_str(), 0755);
    const auto run = [&](const std::string& name, const ktTest::TestAccount* as,
                         const std::string& tmp) {
        Env env{{"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())}, {"TMPDIR", tmp}};
        if (as != nullptr) {
            env.insert(ktTest::runAs(*as));
        }
        return ktTest::runKtdiag({"-o", name}, env);
    };
    ASSERT_EQ(run("diag", nullptr, m_client.tree().root()).exitCode, 0);
    const auto byAccount = run("diag", &account, accountsFolder("tmp", account));
    EXPECT_EQ(byAccount.exitCode, 2);
    const std::string keptLine = "The finished archive is kept as ";
    const std::size_t at = byAccount.out.find(keptLine);
    ASSERT_NE(at, std::string::npos) << byAccount.out;
    const std::string kept = byAccount.out.substr(
        at + keptLine.size(), byAccount.out.find('\n', at) - at - keptLine.size());
    ASSERT_TRUE(fs::exists(kept)) << kept;

    const auto next = run("next", nullptr, m_client.tree().root());
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    const std::vector<std::string> names = ktTest::zipNames(ktTest::readZip(folder + "/next.zip"));
    ASSERT_FALSE(names.empty());
    for (const std::string& archive :
         {fs::path(kept).filename().string(), std::string("diag.zip")}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), archive), names.end()) << archive;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "network-state.log"), names.end());
}

} // namespace
