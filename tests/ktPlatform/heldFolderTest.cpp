// The public folder held by its descriptor: how it is walked to, made and judged once per
// process, and known afterwards by what it is, however a path spells it.

#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/sharedFiles.h"

#include "heldFolderInternal.h"

#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool sameFolder(int fd, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

TEST(HeldFolder, AFolderBornAtTheVeryTimeTheMakeBeganIsTheOneMade)
{
    const struct timespec at {
        1000, 500
    };
    const struct {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        ktPlatform::Birth birth;
    } cases[] = {
        {999, 999999999, ktPlatform::Birth::beforeMake}, {1000, 499, ktPlatform::Birth::beforeMake},
        {1000, 500, ktPlatform::Birth::sinceMake},       {1000, 501, ktPlatform::Birth::sinceMake},
        {1001, 0, ktPlatform::Birth::sinceMake},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ktPlatform::birthAgainst(c.seconds, c.nanoseconds, at), c.birth)
            << c.seconds << "." << c.nanoseconds;
    }
}

// A folder of root's swapped in at the public folder's name right before the one made is
// given the shared mode.
struct SwapBeforeMode {
    static inline std::string theirs;
    static void swap(const std::string& made)
    {
        fs::rename(made, made + ".made");
        fs::rename(theirs, made);
    }
};

TEST(HeldFolder, TheFolderMadeIsSharedThroughItsDescriptorNeverByItsPath)
{
    // Below a folder its group may write, where another account may rename folders: the one
    // this run made gets the shared mode wherever it is by then, and is the one held; root's
    // own folder put at the name keeps its mode.
    ktTest::TempDir tree;
    ::chmod(tree.path().c_str(), 0755);
    const std::string parent = tree.path() + "/pub";
    fs::create_directories(parent);
    const struct group* group = ::getgrnam(ktTest::kTestAccountGroup);
    if (group == nullptr) {
        GTEST_SKIP() << "no group " << ktTest::kTestAccountGroup;
    }
    ASSERT_EQ(::chown(parent.c_str(), 0, group->gr_gid), 0);
    ::chmod(parent.c_str(), 0775);
    SwapBeforeMode::theirs = parent + "/roots";
    fs::create_directory(SwapBeforeMode::theirs);
    ::chmod(SwapBeforeMode::theirs.c_str(), 0755);
    ktTest::ScopedEnv pub("PUBLIC", parent);
    ktPlatform::setBeforePublicFolderShared(SwapBeforeMode::swap);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    ktPlatform::setBeforePublicFolderShared(nullptr);
    ASSERT_TRUE(held);
    const std::string name = parent + "/Kestrani";
    EXPECT_TRUE(sameFolder(held->fd(), name + ".made"));
    EXPECT_EQ(modeOf(name + ".made"), 01777u);
    EXPECT_EQ(modeOf(name), 0755u);
}

TEST(HeldFolder, OneWalkPerProcessWhateverThePublicFoldersSpellingAndEveryUseFindsIt)
{
    // $PUBLIC spelled with a trailing "/", "//" or "/./" names one folder: it is walked to
    // once, and the log's hold, an archive's folder and the clean-up's all find that hold,
    // so what they make lands in the folder held, whatever is put at its name later.
    ktTest::TempDir tree;
    const std::string parent = tree.path() + "/pub";
    fs::create_directories(parent + "/Kestrani");
    static int walks = 0;
    walks = 0;
    ktPlatform::setOnPublicFolderWalk([](const std::string&) { ++walks; });
    ktPlatform::HeldFolderRef first;
    for (const std::string& spelling : {parent, parent + "/", parent + "//", parent + "/./"}) {
        SCOPED_TRACE(spelling);
        ktTest::ScopedEnv pub("PUBLIC", spelling);
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
        ASSERT_TRUE(held);
        if (!first) {
            first = held;
        }
        EXPECT_EQ(held, first);
        EXPECT_EQ(ktPlatform::holdFolderOf(spelling + "/Kestrani/diag.zip"), first);
    }
    ktPlatform::setOnPublicFolderWalk(nullptr);
    EXPECT_EQ(walks, 1);

    // Swapped after the hold: the clean-up's new file lands in the folder held.
    const std::string folder = parent + "/Kestrani";
    fs::rename(folder, parent + "/moved");
    fs::create_directory(folder);
    ktTest::ScopedEnv pub("PUBLIC", parent + "//");
    ktPlatform::TemporaryPath temporary;
    std::string created;
    int fd = -1;
    ASSERT_TRUE(temporary.createFileBeside(parent + "/./Kestrani/diag.zip", created, fd));
    ::close(fd);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(fs::path(created).parent_path(), fs::path(folder));
    EXPECT_TRUE(fs::exists(parent + "/moved/" + fs::path(created).filename().string()));
}

TEST(HeldFolder, DotDotIsWhereTheKernelLeadsNeverTakenBackAsText)
{
    // $PUBLIC <t>/a/link/../pub with link -> <t>/c/d reaches <t>/c/pub: that is the public
    // folder, and an archive's folder <t>/a/pub/Kestrani, which only reads like it once ".."
    // is taken back as text, is not; <t>/c/pub/Kestrani, and a path through the link and
    // "..", are.
    ktTest::TempDir tree;
    const std::string t = tree.path();
    for (const char* folder : {"/a", "/a/pub/Kestrani", "/c/d", "/c/pub/Kestrani"}) {
        fs::create_directories(t + folder);
    }
    fs::create_directory_symlink(t + "/c/d", t + "/a/link");
    ktTest::ScopedEnv pub("PUBLIC", t + "/a/link/../pub");
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    ASSERT_TRUE(held);
    EXPECT_TRUE(sameFolder(held->fd(), t + "/c/pub/Kestrani"));
    const ktPlatform::HeldFolderRef lookalike = ktPlatform::holdFolderOf(t + "/a/pub/Kestrani/x");
    ASSERT_TRUE(lookalike);
    EXPECT_NE(lookalike, held);
    EXPECT_FALSE(lookalike->isPublic());
    EXPECT_EQ(ktPlatform::holdFolderOf(t + "/c/pub/Kestrani/x"), held);
    EXPECT_EQ(ktPlatform::holdFolderOf(t + "/a/link/../pub/Kestrani/x"), held);
}

} // namespace
