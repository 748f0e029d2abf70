// The one rule of the names in a shared folder: what a call does with what stands at a name,
// and what its callers do when the name changes between their look and their act.

#include "sharedFilesInternal.h"
#include "sharedNamePolicy.h"
#include "sharedNamesInternal.h"

#include "ktPlatform/heldFolder.h"
#include "ktPlatform/tokens.h"

#include "publicTree.h"

#include "ktTest/scopedSeam.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <filesystem>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ktPlatform::NameUse;
using ktPlatform::NameVerdict;

struct stat fileStat(mode_t type, mode_t mode, uid_t owner, nlink_t links)
{
    struct stat st {};
    st.st_mode = type | mode;
    st.st_uid = owner;
    st.st_nlink = links;
    return st;
}

TEST(SharedNamePolicy, WhatStandsAtANameDecidesWhatACallDoes)
{
    // Root acts (uid 0); 1000 is another account. Each row: what lstat found, the use, whether
    // the call may move a planted thing aside, and the verdict.
    constexpr uid_t kOther = 1000;
    struct Case {
        const char* what;
        struct stat st;
        NameUse use;
        bool rootMoves;
        NameVerdict verdict;
    };
    const Case cases[] = {
        {"root's 0666 log", fileStat(S_IFREG, 0666, 0, 1), NameUse::sharedFile, true,
         NameVerdict::useAsFound},
        {"root's 0666 log with a second name", fileStat(S_IFREG, 0666, 0, 2), NameUse::sharedFile,
         true, NameVerdict::useAsFound},
        {"another account's 0666 log", fileStat(S_IFREG, 0666, kOther, 1), NameUse::sharedFile,
         true, NameVerdict::useAsFound},
        {"another account's 0666 file with a second name", fileStat(S_IFREG, 0666, kOther, 2),
         NameUse::sharedFile, true, NameVerdict::moveAside},
        {"root's private 0600 file", fileStat(S_IFREG, 0600, 0, 1), NameUse::sharedFile, true,
         NameVerdict::moveAside},
        {"root's 0644 file", fileStat(S_IFREG, 0644, 0, 1), NameUse::sharedFile, true,
         NameVerdict::moveAside},
        {"a link", fileStat(S_IFLNK, 0777, kOther, 1), NameUse::sharedFile, true,
         NameVerdict::moveAside},
        {"a folder", fileStat(S_IFDIR, 0777, kOther, 2), NameUse::sharedFile, true,
         NameVerdict::moveAside},
        {"root's 0600 file, not ours to move", fileStat(S_IFREG, 0600, 0, 1), NameUse::sharedFile,
         false, NameVerdict::refuse},
        {"a private lock of ours", fileStat(S_IFREG, 0600, 0, 1), NameUse::privateFile, true,
         NameVerdict::useAsFound},
        {"a private lock with a second name", fileStat(S_IFREG, 0600, 0, 2), NameUse::privateFile,
         true, NameVerdict::refuse},
        {"a link at a private lock's name", fileStat(S_IFLNK, 0777, 0, 1), NameUse::privateFile,
         true, NameVerdict::refuse},
        {"our earlier output", fileStat(S_IFREG, 0600, 0, 1), NameUse::newFile, true,
         NameVerdict::ownEarlier},
        {"our earlier output with a second name", fileStat(S_IFREG, 0600, 0, 2), NameUse::newFile,
         true, NameVerdict::moveAside},
        {"another account's file", fileStat(S_IFREG, 0644, kOther, 1), NameUse::newFile, true,
         NameVerdict::moveAside},
        {"another account's file, not ours to move", fileStat(S_IFREG, 0644, kOther, 1),
         NameUse::newFile, false, NameVerdict::refuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ktPlatform::judgeName(&c.st, c.use, c.rootMoves), c.verdict) << c.what;
    }
    EXPECT_EQ(ktPlatform::judgeName(nullptr, NameUse::sharedFile, true), NameVerdict::missing);

    const std::pair<struct stat, int> refusals[] = {
        {fileStat(S_IFLNK, 0777, 0, 1), ELOOP},  {fileStat(S_IFDIR, 0777, 0, 2), EISDIR},
        {fileStat(S_IFIFO, 0666, 0, 1), EINVAL}, {fileStat(S_IFREG, 0666, 0, 2), EMLINK},
        {fileStat(S_IFREG, 0600, 0, 1), EACCES},
    };
    for (const auto& [st, error] : refusals) {
        EXPECT_EQ(ktPlatform::refusalOf(st), error) << std::strerror(error);
    }
}

// What a test puts at a name between a call's look at it and the call's act.
struct PlantAfterLook {
    enum class What { rootsPrivateFile, accountsFile, secondName, none };
    static inline What what = What::none;
    static inline std::string elsewhere; // the file a second name leads to
    static inline uid_t account = 0;
    static inline int planted = 0;
    static void plant(const std::string& path)
    {
        if (what == What::none || planted > 0) {
            return;
        }
        ++planted;
        // As root, whoever the calling thread acts as.
        const int was = ::setfsuid(0);
        const int wasGroup = ::setfsgid(0);
        const std::string aside = path + ".planted";
        switch (what) {
        case What::rootsPrivateFile:
        case What::accountsFile:
            ktTest::writeAll(aside, "planted bytes\n");
            ::chmod(aside.c_str(), what == What::rootsPrivateFile ? 0600 : 0644);
            if (what == What::accountsFile) {
                ::chown(aside.c_str(), account, account);
            }
            break;
        case What::secondName:
            fs::create_hard_link(elsewhere, aside);
            break;
        case What::none:
            break;
        }
        fs::rename(aside, path); // over whatever the look saw
        ::setfsgid(wasGroup);
        ::setfsuid(was);
    }
};

TEST(SharedNamePolicy, WhatIsPutAtASharedNameBetweenTheLookAndTheActIsNeverTakenAsOurs)
{
    // The log's open looks, then makes a new file or opens the one it saw. Whatever another
    // account puts there in between is judged again: it is not taken as made by the call
    // (no mode, no byte), nor used when opened; root moves it aside and makes a new log,
    // another account leaves it alone.
    KT_TEST_SECOND_ACCOUNT_OR_SKIP(account);
    using What = PlantAfterLook::What;
    struct Case {
        const char* what;
        bool logThere; // the look finds a good log; else nothing
        What planted;
        bool asAccount;
    };
    const Case cases[] = {
        {"root's 0600 file made at the name before the create", false, What::rootsPrivateFile,
         false},
        {"another account's file made there before the create", false, What::accountsFile, false},
        {"the same as another account", false, What::rootsPrivateFile, true},
        {"root's 0600 file swapped in before the open", true, What::rootsPrivateFile, false},
        {"another account's file swapped in before the open", true, What::accountsFile, false},
        {"a second name swapped in before the open", true, What::secondName, false},
        {"root's 0600 file swapped in, as another account", true, What::rootsPrivateFile, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktTest::PublicTree tree;
        fs::create_directories(tree.folder());
        ::chmod(tree.folder().c_str(), 01777);
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
        ASSERT_TRUE(held);
        const std::string log = tree.folder() + "/ktdebuglog.log";
        if (c.logThere) {
            ktTest::writeAll(log, "the log\n");
            ::chmod(log.c_str(), 0666);
        }
        PlantAfterLook::what = c.planted;
        PlantAfterLook::account = account.uid;
        PlantAfterLook::elsewhere = tree.root() + "/elsewhere";
        ktTest::writeAll(PlantAfterLook::elsewhere, "planted bytes\n");
        ::chown(PlantAfterLook::elsewhere.c_str(), account.uid, account.gid);
        PlantAfterLook::planted = 0;
        int fd = -1;
        int error = 0;
        {
            const ktTest::ScopedSeam seam(ktPlatform::setAfterNameLook, PlantAfterLook::plant);
            std::optional<ktPlatform::ThreadImpersonation> acting;
            if (c.asAccount) {
                acting.emplace();
                ASSERT_TRUE(acting->begin({account.uid, account.gid, account.name, account.home}));
            }
            fd = ktPlatform::openSharedEntry(*held, "ktdebuglog.log", O_WRONLY | O_APPEND, true,
                                             0666, NameUse::sharedFile);
            error = errno;
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, "a line\n", 7), 7);
                ::close(fd);
            }
        }
        ASSERT_EQ(PlantAfterLook::planted, 1) << "nothing was planted";
        // What was planted keeps its bytes and its mode, at the name or aside.
        std::vector<std::string> withPlanted;
        for (const auto& e : fs::directory_iterator(tree.folder())) {
            if (ktTest::readAll(e.path().string()) == "planted bytes\n") {
                withPlanted.push_back(e.path().filename().string());
                EXPECT_EQ(ktTest::modeOf(e.path().string()),
                          c.planted == What::rootsPrivateFile ? 0600u : 0644u);
            }
        }
        // A second name only loses that name; the file it led to keeps its bytes.
        EXPECT_EQ(withPlanted.size(), c.planted == What::secondName ? 0u : 1u);
        EXPECT_EQ(ktTest::readAll(PlantAfterLook::elsewhere), "planted bytes\n");
        if (c.asAccount) {
            EXPECT_LT(fd, 0) << "another account used a planted file";
            EXPECT_EQ(error, EACCES) << std::strerror(error);
            EXPECT_EQ(withPlanted, std::vector<std::string>{"ktdebuglog.log"});
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(error);
        EXPECT_EQ(ktTest::readAll(log), "a line\n");
        EXPECT_EQ(ktTest::modeOf(log), 0666u);
        EXPECT_NE(withPlanted, std::vector<std::string>{"ktdebuglog.log"});
    }
}

TEST(SharedNamePolicy, ANewSharedFileIsNeverSeenAtItsNameInAnotherMode)
{
    // Made under the umask, a new log would first stand at its name as root's 0644 file, and
    // another run starting at that moment would move it aside as planted. It appears only in
    // its mode, so runs that start together all keep the one log.
    ktTest::PublicTree tree;
    fs::create_directories(tree.folder());
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    ASSERT_TRUE(held);
    const mode_t old = ::umask(022);
    std::atomic<bool> stop{false};
    std::atomic<int> otherModes{0};
    std::thread watcher([&] {
        const std::string log = tree.folder() + "/ktdebuglog.log";
        while (!stop) {
            struct stat st {};
            if (::lstat(log.c_str(), &st) == 0 && (st.st_mode & 07777) != 0666) {
                ++otherModes;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        fs::remove(tree.folder() + "/ktdebuglog.log");
        const int fd = ktPlatform::openSharedEntry(*held, "ktdebuglog.log", O_WRONLY | O_APPEND,
                                                   true, 0666, NameUse::sharedFile);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
    }
    stop = true;
    watcher.join();
    ::umask(old);
    EXPECT_EQ(otherModes.load(), 0);
    for (const auto& e : fs::directory_iterator(tree.folder())) {
        EXPECT_EQ(e.path().filename().string(), "ktdebuglog.log") << "left or moved aside";
    }
}

} // namespace
