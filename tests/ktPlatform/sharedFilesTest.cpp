// The shared public folder: which folders root holds for its log and outputs, that it acts
// only through the folder it held, and what becomes of what another account put at a name
// root makes new there.

#include "ktPlatform/heldFolder.h"
#include "ktPlatform/namedLock.h"
#include "ktPlatform/sharedFiles.h"

#include "ktTest/fileSystemFaults.h"
#include "ktTest/scriptedSuffixes.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

// The tree <tree>/a/b, b standing for $PUBLIC; the public folder is b/Kestrani.
class PublicTree {
public:
    PublicTree()
    {
        m_public.emplace("PUBLIC", parent());
        ::chmod(m_tree.path().c_str(), 0755);
        fs::create_directories(parent());
    }
    std::string root() const { return m_tree.path(); }
    std::string above() const { return m_tree.path() + "/a"; }
    std::string parent() const { return m_tree.path() + "/a/b"; }
    std::string folder() const { return parent() + "/Kestrani"; }
    void publicAt(const std::string& parent)
    {
        m_public.reset();
        m_public.emplace("PUBLIC", parent);
    }

private:
    ktTest::TempDir m_tree;
    std::optional<ktTest::ScopedEnv> m_public;
};

bool sameFolder(int fd, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
        if (c.swapped) {
            // As a group member could, between the make and the open.
            SwapForOlder::older = tree.parent() + "/private";
            fs::create_directory(SwapForOlder::older);
            ::chmod(SwapForOlder::older.c_str(), 0700);
            // Born a clock tick or more before the make.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ktPlatform::setAfterPublicFolderMade(SwapForOlder::swap);
        }
        if (c.madeMeanwhile) {
            ktPlatform::setBeforePublicFolderMade(MakeMeanwhile::make);
        }
        std::optional<ktTest::ScopedEnv> noBirthTimes;
        if (c.noBirthTimes) {
            noBirthTimes.emplace("KTDIAG_NO_BIRTH_TIMES", "1");
        }
        std::string note;
        const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder(nullptr, &note);
        ktPlatform::setAfterPublicFolderMade(nullptr);
        ktPlatform::setBeforePublicFolderMade(nullptr);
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

TEST(SharedFile, TheRotationsCopyFollowsNoLinkAtItsSource)
{
    // Another account may swap the log for its link between the rotation's look and its copy:
    // what the link leads to never reaches the old log, not even a file whose mode lets every
    // account read it where only root may reach it.
    const ktTest::TempDir tree;
    ::chmod(tree.path().c_str(), 0755);
    const std::string folder = tree.path() + "/shared";
    const std::string hidden = tree.path() + "/root-only";
    fs::create_directory(folder);
    fs::create_directory(hidden);
    ::chmod(folder.c_str(), 01777);
    ::chmod(hidden.c_str(), 0700);
    const std::string secret = "reached only by root\n";
    ktTest::writeAll(hidden + "/notes.txt", secret);
    ::chmod((hidden + "/notes.txt").c_str(), 0666);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdFolderOf(folder + "/ktdebuglog.log");
    ASSERT_TRUE(held);
    struct Case {
        const char* what;
        bool link; // else the log itself, in the shared mode
    };
    for (const Case& c : {Case{"the log", false}, Case{"a link to root's file", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove(folder + "/ktdebuglog.log");
        fs::remove(folder + "/ktdebuglog_old.log");
        if (c.link) {
            fs::create_symlink(hidden + "/notes.txt", folder + "/ktdebuglog.log");
        } else {
            ktTest::writeAll(folder + "/ktdebuglog.log", "a line\n");
            ::chmod((folder + "/ktdebuglog.log").c_str(), 0666);
        }
        const bool copied =
            ktPlatform::copySharedFileTail(*held, "ktdebuglog.log", "ktdebuglog_old.log", 1u << 20);
        EXPECT_EQ(copied, !c.link);
        const std::string old = ktTest::readAll(folder + "/ktdebuglog_old.log");
        EXPECT_EQ(old, c.link ? "" : "a line\n");
        EXPECT_EQ(ktTest::readAll(hidden + "/notes.txt"), secret);
    }
}

TEST(SharedFile, TheRotationsCopyWithoutRoomLeavesTheOldLogAsItWas)
{
    // The room is made sure of before the old log changes: where the copy cannot fit (the
    // file-size limit, a full file system) the old log keeps every byte; where it fits, the
    // old log holds the copy and nothing of what it held, longer or shorter.
    const ktTest::TempDir tree;
    const std::string disk = tree.path() + "/disk";
    KT_TMPFS_OR_SKIP(tmpfs, disk, 4u << 20);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdFolderOf(disk + "/ktdebuglog.log");
    ASSERT_TRUE(held);
    const std::string log = ktTest::numberedLines(100, 1u << 20);
    const std::string history = ktTest::numberedLines(50, 1u << 19);
    struct Case {
        const char* what;
        std::string old;      // what the old log holds before
        std::uint64_t limit;  // the file-size limit, 0 for none
        std::uint64_t filler; // bytes of the disk taken, all that is left when ~0
        int error;            // 0: the copy fits
    };
    const Case cases[] = {
        {"the file-size limit", history, log.size() - 1, 0, EFBIG},
        {"a full file system", history, 0, ~0ull, ENOSPC},
        {"room for the copy only with the old log's own blocks", history, 0,
         (4u << 20) - 2 * log.size() - 16 * 4096, 0},
        {"an old log longer than the copy", log + history, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(disk)) {
            fs::remove(e.path());
        }
        ktTest::writeAll(disk + "/ktdebuglog.log", log);
        ktTest::writeAll(disk + "/ktdebuglog_old.log", c.old);
        for (const char* name : {"/ktdebuglog.log", "/ktdebuglog_old.log"}) {
            ::chmod((disk + name).c_str(), 0666);
        }
        if (c.filler == ~0ull) {
            ASSERT_TRUE(tmpfs.fillUp(disk + "/fill"));
        } else if (c.filler > 0) {
            ktTest::writeAll(disk + "/fill", std::string(c.filler, 'z'));
        }
        bool copied = false;
        int error = 0;
        {
            const std::optional<ktTest::FileSizeLimit> limit =
                c.limit > 0 ? std::make_optional<ktTest::FileSizeLimit>(c.limit) : std::nullopt;
            copied = ktPlatform::copySharedFileTail(*held, "ktdebuglog.log", "ktdebuglog_old.log",
                                                    2u << 20);
            error = errno;
        }
        EXPECT_EQ(copied, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_TRUE(ktTest::readAll(disk + "/ktdebuglog_old.log") == (copied ? log : c.old))
            << "the old log holds " << fs::file_size(disk + "/ktdebuglog_old.log") << " bytes";
        EXPECT_TRUE(ktTest::readAll(disk + "/ktdebuglog.log") == log);
    }
}

// Renames root's private files into the public folder just made, at the shared names.
struct RenameInAfterMake {
    static inline std::vector<std::string> names;
    static inline std::string from;
    static void renameIn(const std::string& made)
    {
        for (const std::string& name : names) {
            fs::rename(from + "/" + name, made + "/" + name);
        }
    }
};

TEST(PublicFolder, RootsPrivateFileRenamedInAtASharedNameIsMovedAsideUnread)
{
    // An account that may rename root's files (in a folder above of its group, or its own
    // folder that root wrote into) can put one at the log's or the lock's name as soon as the
    // public folder is made: it keeps its mode and bytes, aside, and a new file holds the name.
    PublicTree tree;
    const std::string secret = "root's private bytes\n";
    RenameInAfterMake::from = tree.root();
    RenameInAfterMake::names = {"ktdebuglog.log", "kt_log_mutex.lock"};
    for (const std::string& name : RenameInAfterMake::names) {
        ktTest::writeAll(tree.root() + "/" + name, secret);
        ::chmod((tree.root() + "/" + name).c_str(), 0600);
    }
    ktPlatform::setAfterPublicFolderMade(RenameInAfterMake::renameIn);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    ktPlatform::setAfterPublicFolderMade(nullptr);
    ASSERT_TRUE(held);
    ASSERT_EQ(ktTest::readAll(tree.folder() + "/ktdebuglog.log"), secret) << "not renamed in";

    std::FILE* log = ktPlatform::openSharedFileForAppend(*held, "ktdebuglog.log");
    ASSERT_NE(log, nullptr) << std::strerror(errno);
    std::fputs("a line\n", log);
    std::fclose(log);
    ktPlatform::NamedLock lock;
    EXPECT_TRUE(lock.open(*held, "kt_log_mutex"));

    EXPECT_EQ(ktTest::readAll(tree.folder() + "/ktdebuglog.log"), "a line\n");
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(tree.folder())) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.') {
            EXPECT_EQ(ktTest::readAll(e.path().string()), secret) << name;
            EXPECT_EQ(modeOf(e.path().string()), 0600u) << name;
            kept.push_back(name);
        } else {
            EXPECT_EQ(modeOf(e.path().string()), 0666u) << name;
        }
    }
    EXPECT_EQ(kept.size(), 2u);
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

struct Seen {
    bool exists = false;
    ino_t inode = 0;
    uid_t owner = 0;
    nlink_t links = 0;
    mode_t type = 0;
};

Seen seen(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    return {true, st.st_ino, st.st_uid, st.st_nlink, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

TEST(SharedFile, WhatHoldsItsNameIsKeptAsideOrLosesOnlyThatName)
{
    // Root makes a command output new in a sticky folder that every account writes. What
    // another account put at the name first is never deleted: its only copy of a file, or a
    // folder, is renamed to a hidden name beside it, never over one already there; a link, a
    // FIFO or a second name only loses that name, whatever it leads to stays. Root's own
    // earlier output is removed.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    enum class Planted { rootsOutput, accountsFile, secondName, link, folder, fifo };
    struct Case {
        const char* what;
        Planted planted;
        bool firstHiddenNameTaken;
        bool keptAside; // else gone
    };
    const Case cases[] = {
        {"root's earlier output", Planted::rootsOutput, false, false},
        {"the account's only copy of a file", Planted::accountsFile, false, true},
        {"the same, its first hidden name taken", Planted::accountsFile, true, true},
        {"a second name of the account's file", Planted::secondName, false, false},
        {"a link", Planted::link, false, false},
        {"a folder", Planted::folder, false, true},
        {"the same, its first hidden name taken", Planted::folder, true, true},
        {"a FIFO", Planted::fifo, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ktTest::TempDir tree;
        ::chmod(tree.path().c_str(), 0755);
        const std::string folder = tree.path() + "/shared";
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 01777);
        const std::string elsewhere = tree.path() + "/elsewhere";
        ktTest::writeAll(elsewhere, "the account's other file");
        ktTest::chownTo(elsewhere, account);
        const std::string name = folder + "/out.log";
        switch (c.planted) {
        case Planted::rootsOutput:
        case Planted::accountsFile:
            ktTest::writeAll(name, "earlier content");
            break;
        case Planted::secondName:
            fs::create_hard_link(elsewhere, name);
            break;
        case Planted::link:
            fs::create_symlink(elsewhere, name);
            break;
        case Planted::folder:
            fs::create_directory(name);
            ktTest::writeAll(name + "/inside", "earlier content");
            break;
        case Planted::fifo:
            ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
            break;
        }
        if (c.planted != Planted::rootsOutput) {
            ktTest::chownTo(name, account);
        }
        const std::string taken = folder + "/.out.log.Taken1";
        if (c.firstHiddenNameTaken) {
            ktTest::writeAll(taken, "already there");
        }
        const Seen before = seen(name);
        const Seen takenBefore = seen(taken);

        int fd = -1;
        {
            const ktTest::ScriptedSuffixes suffixes({"Taken1", "Fresh1"});
            const ktPlatform::HeldFolderRef held = ktPlatform::holdFolderOf(name);
            ASSERT_TRUE(held);
            fd = ktPlatform::createSharedFile(*held, "out.log", 0600);
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);

        // A new, private, empty file of root's at the name.
        const Seen made = seen(name);
        EXPECT_EQ(made.type, S_IFREG);
        EXPECT_EQ(made.owner, 0u);
        EXPECT_EQ(made.links, 1u);
        EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(ktTest::readAll(name), "");
        // What was there: aside under the first hidden name free, whole, or gone.
        const std::string aside =
            folder + (c.firstHiddenNameTaken ? "/.out.log.Fresh1" : "/.out.log.Taken1");
        const Seen moved = seen(aside);
        EXPECT_EQ(moved.exists, c.keptAside);
        if (c.keptAside) {
            EXPECT_EQ(moved.inode, before.inode);
            EXPECT_EQ(moved.owner, account.uid);
            EXPECT_EQ(ktTest::readAll(aside + (c.planted == Planted::folder ? "/inside" : "")),
                      "earlier content");
        }
        if (c.firstHiddenNameTaken) {
            EXPECT_EQ(seen(taken).inode, takenBefore.inode);
            EXPECT_EQ(ktTest::readAll(taken), "already there");
        }
        // Whatever a link or a second name led to stays as it was.
        EXPECT_EQ(ktTest::readAll(elsewhere), "the account's other file");
        EXPECT_EQ(seen(elsewhere).links, 1u);
        std::vector<std::string> hidden;
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string()[0] == '.') {
                hidden.push_back(e.path().filename().string());
            }
        }
        EXPECT_EQ(hidden.size(), (c.keptAside ? 1u : 0u) + (c.firstHiddenNameTaken ? 1u : 0u));
    }
}

} // namespace
