// saveDiagnostics in this process: the archive's folder is held once for the whole run.

#include "collectLogsInternal.h"
#include "saveDiagnostics.h"

#include "ktTest/scopedSeam.h"
#include "ktTest/clientTree.h"
#include "ktTest/fakePrograms.h"
#include "ktTest/fakeService.h"
#include "ktTest/testAccount.h"
#include "ktTest/testLog.h"
#include "ktTest/zipReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

uid_t ownerOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The names in folder that begin with prefix.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(SaveDiagnostics, TheArchivesFolderIsTheOneHeldAtTheStartHoweverItIsSpelledOrSwapped)
{
    // The earlier archive's removal and the new archive reach the one folder held when the
    // run began: a folder swapped in at its path meanwhile receives nothing. The public
    // folder is known by what it is, so a path that reaches it through ".." or a link of
    // root's gets its rule: another account's file at the archive's name is kept aside.
    KT_TEST_SECOND_ACCOUNT_OR_SKIP(account);
    ktTest::FakeService service;
    service.setReplier(ktTest::plausibleReply);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs(true);
    struct Case {
        const char* what;
        // The archive's path as given, from the tree's root and the public folder.
        std::function<std::string(const std::string& root, const std::string& pub)> path;
        bool swap; // the archive's folder is swapped once the run began
    };
    const Case cases[] = {
        {"a folder swapped between the removal and the archive",
         [](const std::string& root, const std::string&) { return root + "/out/diag.zip"; }, true},
        {"the public folder through \"..\"",
         [](const std::string&, const std::string& pub) { return pub + "/../Kestrani/diag.zip"; },
         false},
        {"the public folder through a link of root's",
         [](const std::string& root, const std::string& pub) {
             fs::create_directory_symlink(pub, root + "/publink");
             return root + "/publink/diag.zip";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktTest::clearLog();
        ktTest::ClientTree client;
        const std::string root = client.tree().root();
        const std::string pub = client.tree().publicFolder();
        fs::create_directories(pub);
        ::chmod(pub.c_str(), 01777);
        fs::create_directories(root + "/out");
        std::string archive = c.path(root, pub);
        ktTest::writeAll(archive, "what was there");
        ktTest::chownTo(archive, account);

        const std::string theirs = root + "/theirs";
        std::optional<ktTest::ScopedSeam<CommandLineHook>> hook;
        if (c.swap) {
            // Once the run began: the held folder goes elsewhere, and the account's own
            // folder, holding a file at the archive's name, takes its path.
            fs::create_directories(theirs);
            ktTest::writeAll(theirs + "/diag.zip", "the account's");
            hook.emplace(setCommandLineHook, [&](const std::string&, const std::string&) {
                if (!fs::exists(root + "/held")) {
                    fs::rename(root + "/out", root + "/held");
                    fs::rename(theirs, root + "/out");
                }
            });
        }
        const int code = saveDiagnostics(archive, false);
        hook.reset();
        EXPECT_EQ(code, 0);
        if (c.swap) {
            EXPECT_EQ(ktTest::readAll(root + "/out/diag.zip"), "the account's");
            EXPECT_TRUE(ktTest::zipNames(ktTest::readZip(root + "/held/diag.zip")).size() > 0u);
            continue;
        }
        // Kept aside in the public folder, with its bytes and owner.
        const std::vector<std::string> aside = namesStartingWith(pub, ".diag.zip.");
        ASSERT_EQ(aside.size(), 1u) << ktTest::logText();
        EXPECT_EQ(ktTest::readAll(pub + "/" + aside[0]), "what was there");
        EXPECT_EQ(ownerOf(pub + "/" + aside[0]), account.uid);
        EXPECT_TRUE(ktTest::zipNames(ktTest::readZip(pub + "/diag.zip")).size() > 0u);
    }
}

} // namespace
