// The log's files in the public folder: the rotation's copy, and what becomes of a file
// planted at the name of one.

#include "ktPlatform/heldFolder.h"
#include "ktPlatform/namedLock.h"
#include "ktPlatform/sharedFiles.h"
#include "ktPlatform/sharedNames.h"

#include "publicTree.h"

#include "ktTest/scopedSeam.h"
#include "ktTest/fileSystemFaults.h"
#include "ktTest/scriptedSuffixes.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ktTest::modeOf;
using ktTest::PublicTree;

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
    std::optional<ktTest::ScopedSeam<ktPlatform::FolderMadeHook>> renameIn;
    renameIn.emplace(ktPlatform::setAfterPublicFolderMade, RenameInAfterMake::renameIn);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    renameIn.reset();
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

} // namespace
