// The public folder held by its descriptor: how it is walked to, made and judged once per
// process, and known afterwards by what it is, however a path spells it.

#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/sharedFiles.h"
#include "ktPlatform/sharedNames.h"

#include "heldFolderInternal.h"
#include "publicTree.h"

#include "ktTest/scopedSeam.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ktTest::modeOf;
using ktTest::PublicTree;
using ktTest::sameFolder;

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
    const ktTest::ScopedSeam swap(ktPlatform::setBeforePublicFolderShared, SwapBeforeMode::swap);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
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
    std::optional<ktTest::ScopedSeam<ktPlatform::FolderMadeHook>> counting;
    counting.emplace(ktPlatform::setOnPublicFolderWalk, [](const std::string&) { ++walks; });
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
    counting.reset();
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

TEST(PublicFolder, HeldUnlessAFolderOnTheWayBelongsToAnotherAccountOrIsOpenToAll)
{
    // Opened from "/" one level at a time and held: who may write a folder above no longer
    // decides where its files go, so groups and access lists are not judged. Refused only
    // where no stock layout is: a folder of another account on the way, one every account may
    // change without the sticky bit, another account's link on the way, a public folder of
    // another account. A refusal names the folder at fault and why; nothing is made there.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    KT_TEST_PERSON_ACCOUNT_OR_SKIP(person); // puts a person in kPersonAccountGroup
    (void)person;
    enum class Layout {
        plain,
        parentOfAccount,
        accessList,        // the parent gives the account write through its access list
        accountsLink,      // the parent named through the account's link to it
        rootsLink,         // the same through root's link
        rootsRelativeLink, // through root's link var/log -> ../srv/log, beside the parent
        climbing,          // $PUBLIC holds "..": <tree>/a/x/../b
        danglingLink,      // through root's link to a folder that is not there
        parentMissing,
        parentIsAFile,
        folderIsAFile,   // a file at the public folder's name
        folderOfAccount, // the public folder made by the account
    };
    struct Case {
        const char* what;
        Layout layout;
        unsigned parentMode;
        std::string parentGroup;
        unsigned aboveMode;
        std::string refusal; // empty: held; else why, <tree> for the tree
    };
    const std::string a = "<tree>/a";
    const std::string b = "<tree>/a/b";
    const Case cases[] = {
        {"parent 0755", Layout::plain, 0755, "root", 0755, ""},
        {"parent 1777", Layout::plain, 01777, "root", 0755, ""},
        {"parent 0777", Layout::plain, 0777, "root", 0755, b + " may be changed by every account"},
        {"parent 0775 of group root", Layout::plain, 0775, "root", 0755, ""},
        {"parent 0775 of a system account's group", Layout::plain, 0775, ktTest::kTestAccountGroup,
         0755, ""},
        {"parent 0775 of a group with a person in it", Layout::plain, 0775,
         ktTest::kPersonAccountGroup, 0755, ""},
        {"parent whose access list lets the account write", Layout::accessList, 0755, "root", 0755,
         ""},
        {"parent of another account's", Layout::parentOfAccount, 0755, "root", 0755,
         b + " may be changed by account " + account.name},
        {"above 0777", Layout::plain, 0755, "root", 0777, a + " may be changed by every account"},
        {"above 1777", Layout::plain, 0755, "root", 01777, ""},
        {"parent named through another account's link", Layout::accountsLink, 0755, "root", 01777,
         "<tree>/a/link is a link of account " + account.name},
        {"parent named through root's link", Layout::rootsLink, 0755, "root", 0755, ""},
        {"through root's relative link that climbs", Layout::rootsRelativeLink, 0755, "root", 0755,
         ""},
        {"$PUBLIC climbing with \"..\"", Layout::climbing, 0755, "root", 0755, ""},
        {"a dangling link on the way", Layout::danglingLink, 0755, "root", 0755,
         "<tree>/a/gone: No such file or directory"},
        {"$PUBLIC missing", Layout::parentMissing, 0755, "root", 0755,
         b + ": No such file or directory"},
        {"a file where $PUBLIC should be", Layout::parentIsAFile, 0755, "root", 0755,
         b + " is not a folder"},
        {"a file at the public folder's name", Layout::folderIsAFile, 0755, "root", 0755,
         b + "/Kestrani is not a folder"},
        {"a public folder of another account", Layout::folderOfAccount, 0755, "root", 0755,
         b + "/Kestrani may be changed by account " + account.name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PublicTree tree;
        const struct group* group = ::getgrnam(c.parentGroup.c_str());
        ASSERT_NE(group, nullptr) << c.parentGroup;
        ASSERT_EQ(::chown(tree.parent().c_str(), 0, group->gr_gid), 0);
        ::chmod(tree.parent().c_str(), c.parentMode);
        ::chmod(tree.above().c_str(), c.aboveMode);
        std::string folder = tree.folder();
        std::string reached = tree.folder(); // where the held folder is
        switch (c.layout) {
        case Layout::plain:
            break;
        case Layout::parentOfAccount:
            ktTest::chownTo(tree.parent(), account);
            break;
        case Layout::accessList:
            ktTest::grantWriteByAccessList(tree.parent(), account);
            break;
        case Layout::accountsLink:
        case Layout::rootsLink:
            fs::create_directory_symlink(tree.parent(), tree.above() + "/link");
            if (c.layout == Layout::accountsLink) {
                ktTest::chownTo(tree.above() + "/link", account);
            }
            tree.publicAt(tree.above() + "/link");
            folder = tree.above() + "/link/Kestrani";
            break;
        case Layout::rootsRelativeLink:
            fs::create_directories(tree.above() + "/srv/log");
            fs::create_directories(tree.above() + "/var");
            fs::create_directory_symlink("../srv/log", tree.above() + "/var/log");
            tree.publicAt(tree.above() + "/var/log");
            folder = tree.above() + "/var/log/Kestrani";
            reached = tree.above() + "/srv/log/Kestrani";
            break;
        case Layout::climbing:
            fs::create_directories(tree.above() + "/x");
            tree.publicAt(tree.above() + "/x/../b");
            folder = tree.above() + "/x/../b/Kestrani";
            break;
        case Layout::danglingLink:
            fs::create_directory_symlink(tree.above() + "/gone", tree.above() + "/link");
            tree.publicAt(tree.above() + "/link");
            break;
        case Layout::parentMissing:
            fs::remove(tree.parent());
            break;
        case Layout::parentIsAFile:
            fs::remove(tree.parent());
            ktTest::writeAll(tree.parent(), "");
            break;
        case Layout::folderIsAFile:
            ktTest::writeAll(tree.folder(), "");
            break;
        case Layout::folderOfAccount:
            fs::create_directory(tree.folder());
            ktTest::chownTo(tree.folder(), account);
            break;
        }
        const bool existedBefore = fs::exists(fs::symlink_status(tree.folder()));
        std::string why;
        errno = 0;
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder(&why);
        if (c.refusal.empty()) {
            ASSERT_TRUE(held) << why;
            EXPECT_TRUE(held->isPublic());
            EXPECT_EQ(held->path(), folder);
            EXPECT_TRUE(sameFolder(held->fd(), reached));
            EXPECT_EQ(modeOf(reached), 01777u);
            // Judged once: the same hold for the rest of the process.
            EXPECT_EQ(ktPlatform::holdPublicFolder(), held);
            EXPECT_EQ(ktPlatform::heldPublicFolder(), held);
            continue;
        }
        EXPECT_FALSE(held);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(why, std::regex_replace(c.refusal, std::regex("<tree>"), tree.root()));
        EXPECT_EQ(fs::exists(fs::symlink_status(tree.folder())), existedBefore)
            << "made before it was judged";
        EXPECT_FALSE(ktPlatform::heldPublicFolder());
        // Judged once: a layout mended meanwhile changes nothing for the rest of the process.
        if (c.layout == Layout::parentMissing) {
            fs::create_directories(tree.parent());
        }
        std::string again;
        EXPECT_FALSE(ktPlatform::holdPublicFolder(&again));
        EXPECT_EQ(again, why);
        EXPECT_EQ(fs::exists(fs::symlink_status(tree.folder())), existedBefore)
            << "made on a later look";
    }
}

// Swaps the public folder just made for the folder at older.
struct SwapForOlder {
    static inline std::string older;
    static void swap(const std::string& made)
    {
        fs::rename(made, made + ".made");
        fs::rename(older, made);
    }
};

// Makes the public folder as another run would, just before this one makes it.
struct MakeMeanwhile {
    static void make(const std::string& path)
    {
        fs::create_directory(path);
        ::chmod(path.c_str(), 0755);
    }
};

TEST(PublicFolder, OneFoundThereIsOpenedToAllOnlyWhereNoOtherAccountCouldHavePutItThere)
{
    // Below a folder that its group or an access list lets others write, an account could
    // rename any folder of root's to the public folder's name before the run: such a folder
    // keeps its mode, and so does an older one put in place of the one this run made before
    // it was opened. One this run made, or one found below folders only root may write, is
    // opened to every account. Where the file system keeps no birth time, the one made cannot
    // be told from one swapped in: it keeps its mode, and the note says what to do. Where
    // root's link at the name leads is an administrator's choice, used as it is.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    enum class Parent { rootOnly, groupMayWrite, accessList };
    struct Case {
        const char* what;
        Parent parent;
        bool found; // a folder of root's of mode 0755 already holds the name
        unsigned mode;
        bool throughLink = false;   // the name is root's link to that folder, beside it
        bool swapped = false;       // the one made is swapped for an older, empty one of root's
        bool noBirthTimes = false;  // as on a file system that keeps none
        bool madeMeanwhile = false; // another run of root's makes it between the look and the make
    };
    const Case cases[] = {
        {"found below a folder only root may write", Parent::rootOnly, true, 01777},
        {"found below a folder its group may write", Parent::groupMayWrite, true, 0755},
        {"found below a folder whose access list lets an account write", Parent::accessList, true,
         0755},
        {"made below a folder its group may write", Parent::groupMayWrite, false, 01777},
        {"where root's link at its name leads", Parent::rootOnly, true, 0755, true},
        {"made, then swapped for an empty folder of root's before it was opened",
         Parent::groupMayWrite, false, 0700, false, true},
        {"the same where no birth time is kept", Parent::groupMayWrite, false, 0700, false, true,
         true},
        {"made where no birth time is kept", Parent::groupMayWrite, false, 0700, false, false,
         true},
        {"made below a folder only root may write where no birth time is kept", Parent::rootOnly,
         false, 01777, false, false, true},
        {"made by another run of root's meanwhile: found", Parent::rootOnly, false, 01777, false,
         false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PublicTree tree;
        const struct group* group = ::getgrnam(ktTest::kTestAccountGroup);
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(::chown(tree.parent().c_str(), 0, group->gr_gid), 0);
        ::chmod(tree.parent().c_str(), c.parent == Parent::groupMayWrite ? 0775 : 0755);
        if (c.parent == Parent::accessList) {
            ktTest::grantWriteByAccessList(tree.parent(), account);
        }
        const std::string found = tree.parent() + (c.throughLink ? "/target" : "/Kestrani");
        if (c.found) {
            fs::create_directory(found);
            ktTest::writeAll(found + "/installer.log", "root's own");
            ::chmod(found.c_str(), 0755);
        }
        if (c.throughLink) {
            fs::create_directory_symlink(found, tree.folder());
        }
        std::optional<ktTest::ScopedSeam<ktPlatform::FolderMadeHook>> afterMade;
        std::optional<ktTest::ScopedSeam<ktPlatform::FolderMadeHook>> beforeMade;
        if (c.swapped) {
            // As a group member could, between the make and the open.
            SwapForOlder::older = tree.parent() + "/private";
            fs::create_directory(SwapForOlder::older);
            ::chmod(SwapForOlder::older.c_str(), 0700);
            // Born a clock tick or more before the make.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            afterMade.emplace(ktPlatform::setAfterPublicFolderMade, SwapForOlder::swap);
        }
        if (c.madeMeanwhile) {
            beforeMade.emplace(ktPlatform::setBeforePublicFolderMade, MakeMeanwhile::make);
        }
        std::optional<ktTest::ScopedEnv> noBirthTimes;
        if (c.noBirthTimes) {
            noBirthTimes.emplace("KTDIAG_NO_BIRTH_TIMES", "1");
        }
        std::string note;
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder(nullptr, &note);
        afterMade.reset();
        beforeMade.reset();
        ASSERT_TRUE(held);
        EXPECT_TRUE(sameFolder(held->fd(), found));
        EXPECT_EQ(modeOf(found), c.mode);
        const bool said = c.noBirthTimes && c.parent != Parent::rootOnly;
        EXPECT_EQ(note, said ? "its file system keeps no birth times, so it cannot be told from "
                               "a folder put at its name; an administrator shares it with "
                               "chmod 1777 " +
                                   tree.folder()
                             : "");
    }
}

TEST(PublicFolder, AnyPathWithItsElementsIsHeldAsIt)
{
    // An archive's path may spell the public folder's path another way: by its elements it
    // is the same folder, reached through the process's hold, never by the path again. A
    // folder put at its name after the hold receives nothing.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    struct Case {
        const char* what;
        std::string publicSuffix; // after the parent, in $PUBLIC
        std::string spelling;     // of the archive's folder, after the parent
    };
    const Case cases[] = {
        {"a doubled separator", "", "//Kestrani"},
        {"a \".\" element", "", "/Kestrani/."},
        {"\".\" and doubled separators before it", "", "/.//Kestrani//"},
        {"$PUBLIC ending in a separator", "/", "/Kestrani"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PublicTree tree;
        tree.publicAt(tree.parent() + c.publicSuffix);
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
        ASSERT_TRUE(held);
        const std::string archive = tree.parent() + c.spelling + "/diag.zip";
        EXPECT_EQ(ktPlatform::holdFolderOf(archive), held);

        const std::string moved = tree.parent() + "/moved";
        fs::rename(tree.folder(), moved);
        fs::create_directory(tree.folder());
        ktTest::chownTo(tree.folder(), account);
        const ktPlatform::HeldFolderRef later = ktPlatform::holdFolderOf(archive);
        ASSERT_TRUE(later);
        EXPECT_EQ(later, held);
        const int fd = ktPlatform::createSharedFile(*later, ktPlatform::nameIn(archive), 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_TRUE(fs::is_empty(tree.folder()));
        EXPECT_TRUE(fs::exists(moved + "/diag.zip"));
    }
}

TEST(PublicFolder, WhatIsPutAtItsNameOrAboveItAfterTheHoldReceivesNothing)
{
    // Once held, a swap of the public folder, or of a folder above it, for another account's
    // link to a folder of its choosing changes nothing: every name is reached through the
    // folder that was judged.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    enum class Swapped { publicFolder, folderAbove };
    for (const Swapped swapped : {Swapped::publicFolder, Swapped::folderAbove}) {
        SCOPED_TRACE(swapped == Swapped::publicFolder ? "the public folder" : "the folder above");
        PublicTree tree;
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
        ASSERT_TRUE(held);
        ktTest::writeAll(tree.folder() + "/earlier.log", "earlier");
        const std::string theirs = tree.root() + "/theirs";
        fs::create_directories(theirs + "/Kestrani");
        ktTest::chownTo(theirs + "/Kestrani", account);
        ktTest::chownTo(theirs, account);
        std::string moved;
        if (swapped == Swapped::publicFolder) {
            moved = tree.parent() + "/moved";
            fs::rename(tree.folder(), moved);
            fs::create_directory_symlink(theirs + "/Kestrani", tree.folder());
            ktTest::chownTo(tree.folder(), account);
        } else {
            moved = tree.above() + "/moved/Kestrani";
            fs::rename(tree.parent(), tree.above() + "/moved");
            fs::create_directory_symlink(theirs, tree.parent());
            ktTest::chownTo(tree.parent(), account);
        }

        const int out = ktPlatform::createSharedFile(*held, "out.log", 0600);
        ASSERT_GE(out, 0) << std::strerror(errno);
        ::close(out);
        std::FILE* log = ktPlatform::openSharedFileForAppend(*held, "ktdebuglog.log");
        ASSERT_NE(log, nullptr);
        std::fputs("a line\n", log);
        std::fclose(log);
        ktTest::writeAll(moved + "/.new", "finished");
        EXPECT_TRUE(ktPlatform::renameOntoSharedName(*held, ".new", "archive.zip"));
        EXPECT_TRUE(ktPlatform::deleteSharedName(*held, "earlier.log"));
        ktPlatform::OpenFileInfo info{};
        EXPECT_TRUE(ktPlatform::regularFileInfoAt(*held, "archive.zip", info));
        std::vector<std::string> names;
        ASSERT_TRUE(ktPlatform::listFilesAt(*held, names));
        EXPECT_EQ(names, (std::vector<std::string>{"archive.zip", "ktdebuglog.log", "out.log"}));

        EXPECT_TRUE(fs::is_empty(theirs + "/Kestrani"));
        EXPECT_EQ(ktTest::readAll(moved + "/ktdebuglog.log"), "a line\n");
        EXPECT_EQ(ktTest::readAll(moved + "/archive.zip"), "finished");
        EXPECT_TRUE(fs::exists(moved + "/out.log"));
        EXPECT_FALSE(fs::exists(moved + "/earlier.log"));
    }
}

} // namespace
