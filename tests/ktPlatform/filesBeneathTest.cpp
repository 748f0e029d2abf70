// Opening and listing below a folder that another account owns.

#include "ktPlatform/files.h"
#include "ktPlatform/tokens.h"

#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class Beneath : public ::testing::Test {
protected:
    Beneath()
    {
        // home/user/Kestrani/Merivon holds the user's file; outside holds what is not theirs.
        fs::create_directories(m_home + "/real/Kestrani/Merivon");
        ktTest::writeAll(m_home + "/real/Kestrani/Merivon/own.json", "own");
        fs::create_directories(m_outside + "/Merivon");
        ktTest::writeAll(m_outside + "/Merivon/secret.json", "secret");
        ktTest::writeAll(m_outside + "/secret.json", "secret");
        fs::create_directory_symlink(m_dir.path() + "/home", m_dir.path() + "/homelink");
    }
    ktTest::TempDir m_dir;
    std::string m_home = m_dir.path() + "/home";
    std::string m_outside = m_dir.path() + "/outside";
};

TEST_F(Beneath, NoLinkIsFollowedBelowTheAnchor)
{
    fs::create_directories(m_home + "/lastlevel/Kestrani");
    fs::create_directory_symlink(m_outside + "/Merivon", m_home + "/lastlevel/Kestrani/Merivon");
    fs::create_directory_symlink(m_outside, m_home + "/midlevel");
    fs::create_symlink(m_outside + "/secret.json", m_home + "/real/Kestrani/Merivon/file-link");
    ASSERT_EQ(::mkfifo((m_home + "/real/fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string anchor;
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {"a plain path", m_home, m_home + "/real/Kestrani/Merivon/own.json", true},
        {"links up to the anchor are the system's", m_dir.path() + "/homelink",
         m_dir.path() + "/homelink/real/Kestrani/Merivon/own.json", true},
        {"doubled and dot levels", m_home, m_home + "//real/./Kestrani/Merivon/own.json", true},
        {"a link at the last folder level", m_home,
         m_home + "/lastlevel/Kestrani/Merivon/secret.json", false},
        {"a link at a middle level", m_home, m_home + "/midlevel/Merivon/secret.json", false},
        {"a link as the file", m_home, m_home + "/real/Kestrani/Merivon/file-link", false},
        {"a climb out", m_home, m_home + "/real/../../outside/secret.json", false},
        {"a relative path", "home", "home/real/Kestrani/Merivon/own.json", false},
        {"a FIFO", m_home, m_home + "/real/fifo", false},
        {"a folder", m_home, m_home + "/real", false},
        // Outside the anchor every level counts, the link to the home included.
        {"outside the anchor", m_outside, m_dir.path() + "/homelink/real/Kestrani/Merivon/own.json",
         false},
    };
    for (const Case& c : cases) {
        const FilePtr f(ktPlatform::openFileBeneath(c.anchor, c.path));
        EXPECT_EQ(f != nullptr, c.opens) << c.name;
    }
}

TEST_F(Beneath, AFolderOnTheWayNeedOnlyBeSearched)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another account needs root";
    }
    // The way to the user's folder may be searched, not read, as the user it is read as.
    const std::string merivon = m_home + "/real/Kestrani/Merivon";
    for (const std::string& level : {m_dir.path(), m_home, m_home + "/real"}) {
        ASSERT_EQ(::chmod(level.c_str(), 0711), 0);
    }
    ASSERT_EQ(::chmod((m_home + "/real/Kestrani").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(merivon.c_str(), 0755), 0);
    ktPlatform::Token nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    ktPlatform::ThreadImpersonation as;
    ASSERT_TRUE(as.begin(nobody));
    const FilePtr f(ktPlatform::openFileBeneath(m_home, merivon + "/own.json"));
    const int openError = errno;
    std::vector<std::string> names;
    const bool listed = ktPlatform::listFilesBeneath(m_home, merivon, names);
    as.end();
    EXPECT_NE(f, nullptr) << openError;
    EXPECT_TRUE(listed);
    EXPECT_EQ(names, (std::vector<std::string>{"own.json"}));
}

TEST_F(Beneath, ListingNamesWhatIsNotAFolderAndFollowsNoLink)
{
    const std::string merivon = m_home + "/real/Kestrani/Merivon";
    fs::create_symlink(m_outside + "/secret.json", merivon + "/a-link");
    fs::create_directory(merivon + "/data");
    std::vector<std::string> names;
    ASSERT_TRUE(ktPlatform::listFilesBeneath(m_home, merivon, names));
    EXPECT_EQ(names, (std::vector<std::string>{"a-link", "own.json"}));

    fs::create_directory_symlink(m_outside, m_home + "/midlevel");
    EXPECT_FALSE(ktPlatform::listFilesBeneath(m_home, m_home + "/midlevel/Merivon", names));
    EXPECT_FALSE(ktPlatform::listFilesBeneath(m_home, m_home + "/missing", names));
}

} // namespace
